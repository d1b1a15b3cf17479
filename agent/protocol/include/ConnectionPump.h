#pragma once
// The connection thread: creates the hidden socket window, then runs passes until shutdown. Each
// pass holds ConnectionLock, handles at most one window message and does the periodic work.
#include <windows.h>

#include <cstdint>

#include "win/UniqueResource.h"

namespace agent {

class ServerConnection;

// The work of each pass besides the socket's events (utilization samples, reports, heartbeat).
class PeriodicWork {
public:
    // passStart: the process clock in ms; ConnectionLock is held. firstReport belongs to the
    // calling connection thread and starts set.
    virtual void RunPeriodicWork(std::int32_t passStart, bool& firstReport) = 0;

protected:
    ~PeriodicWork() = default;
};

class ConnectionPump {
public:
    ConnectionPump(ServerConnection& connection, PeriodicWork& work);
    ConnectionPump(const ConnectionPump&) = delete;
    ConnectionPump& operator=(const ConnectionPump&) = delete;

    // Starts the connection thread and keeps its handle.
    void Start();
    // Sets ShutdownRequested and waits without time limit for the connection thread to end. Safe
    // to call more than once and from several threads at the same time.
    void Stop();

private:
    static DWORD WINAPI ConnectionThread(LPVOID self);
    // Returns 1 when the window cannot be created, else 0 when shutdown ended it.
    DWORD Run();

    ServerConnection& connection_;
    PeriodicWork& work_;
    const DWORD startTick_;  // origin of the process clock
    // Stays open until the pump is destroyed, so concurrent Stop calls all wait on a valid one.
    kzwin::UniqueHandle thread_;
};

}  // namespace agent
