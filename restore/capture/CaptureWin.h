// Win32 side of deletion capture: process image names, the system's upper-casing, GUID hold
// names, the clock and detached worker threads. The two driver-channel calls (DOS name of a
// volume, replies on the port) belong to the service, which passes them in.
#pragma once

#include "CaptureContext.h"

#include <functional>

namespace restore {

class WinCapturePlatform final : public CapturePlatform {
public:
    using DosPathFn = std::function<std::wstring(const kzrestore::DriverNotification&)>;
    using ReplyFn = std::function<void(const kzrestore::NotificationReply&, std::size_t)>;

    WinCapturePlatform(DosPathFn dosPathOf, ReplyFn reply);

    std::wstring ImageNameOf(std::uint32_t processId) override;
    std::wstring DosPathOf(const kzrestore::DriverNotification& notification) override;
    std::wstring UpperCase(std::wstring_view text) override;
    std::wstring NewHoldName() override;
    void Reply(const kzrestore::NotificationReply& reply, std::size_t length) override;
    std::int64_t Now() override;
    void Sleep(std::uint32_t ms) override;
    // A detached thread; its file operations and sleep live as long as the process.
    void StartWorker(std::function<void(WorkerEnv&)> body) override;

private:
    DosPathFn dosPathOf_;
    ReplyFn reply_;
};

}  // namespace restore
