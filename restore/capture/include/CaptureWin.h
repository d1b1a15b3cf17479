// Win32 side of deletion capture: process image names, the system's upper-casing, GUID hold
// names, the clock and detached worker threads. The two driver-channel calls (DOS name of a
// volume, replies on the port) belong to the service, which passes them in.
#pragma once

#include "CaptureContext.h"
#include "win/UniqueResource.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace restore {

class WinCapturePlatform final : public CapturePlatform {
public:
    using DosPathFn = std::function<std::wstring(const restore::DriverNotification&)>;
    using ReplyFn = std::function<void(const restore::NotificationReply&, std::size_t)>;

    // `warn` goes to the file operations of the workers (the first platform's warning sink
    // serves every worker of the process).
    WinCapturePlatform(DosPathFn dosPathOf, ReplyFn reply,
                       std::function<void(const std::wstring&)> warn = {});
    ~WinCapturePlatform() = default;
    WinCapturePlatform(const WinCapturePlatform&) = delete;
    WinCapturePlatform& operator=(const WinCapturePlatform&) = delete;

    // Image names are kept per process id together with an open handle to the process: while
    // that handle is open the id cannot be given to another process, so a kept name is
    // always the name of the process the id stands for. Called only from the driver-message
    // thread (not thread-safe).
    std::wstring ImageNameOf(std::uint32_t processId) override;
    std::wstring DosPathOf(const restore::DriverNotification& notification) override;
    std::wstring UpperCase(std::wstring_view text) override;
    std::wstring NewHoldName() override;
    void Reply(const restore::NotificationReply& reply, std::size_t length) override;
    std::int64_t Now() override;
    void Sleep(std::uint32_t ms) override;
    // A detached thread; its file operations and sleep live as long as the process.
    void StartWorker(std::function<void(WorkerEnv&)> body) override;

private:
    struct KnownProcess {
        kzwin::UniqueHandle Handle;
        std::wstring ImageName;
    };
    void ForgetExitedProcesses();

    std::unordered_map<std::uint32_t, KnownProcess> processes_;
    DosPathFn dosPathOf_;
    ReplyFn reply_;
    std::function<void(const std::wstring&)> warn_;
};

}  // namespace restore
