// The service's end of the channel to the minifilter: the filter library, the communication port,
// the lock that keeps the port open while a command or reply is sent on it, and the loop that
// receives notifications.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "DriverProtocol.h"
#include "FilterLibrary.h"
#include "win/UniqueResource.h"

namespace restore {

class DriverChannel {
public:
    // Event-log lines of the channel (codes of the failures it tolerates).
    using LogFn = std::function<void(const std::wstring&)>;

    explicit DriverChannel(LogFn log);
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;

    // Loads the filter library, enables the driver privileges, loads and attaches the filter (all
    // allowed to fail), connects the port and registers this process with the driver. S_OK, or
    // the result of the port's connection.
    [[nodiscard]] HRESULT Connect();
    // Switches capture off and closes the port; a receive waiting on it returns.
    void Disconnect();
    void UnloadFilter();

    void SendCommand(DriverCommandCode code, std::uint32_t value);
    // Sends `length` bytes: the reply, then zeros when the driver asked for more than 104.
    void Reply(const NotificationReply& reply, std::size_t length);
    std::wstring DosPathOf(const DriverNotification& notification) const;

    // Receives notifications into a zeroed buffer and hands each to `route` until `stopEvent`
    // is set. A failed receive (a closed port) waits briefly before the next turn.
    void ReceiveLoop(HANDLE stopEvent, const std::function<void(const std::uint8_t*, std::size_t)>& route);

private:
    LogFn log_;
    FilterLibrary filter_;
    // Guards port_ against being closed while a reply or command is being sent on it.
    SRWLOCK portLock_ = SRWLOCK_INIT;
    kzwin::UniqueHandle port_;
};

}  // namespace restore
