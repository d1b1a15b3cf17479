// The UI command thread on Windows: waits for the UI's commands on the shared page and answers
// them with RunUiCommand. Handles are passed as void* so this header stays free of <windows.h>.
#pragma once

#include "HeldFileStore.h"
#include "StoreLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace restore {

// The page and the three named events of the channel, as the service created them; any of
// them may be null when its creation failed.
struct UiChannelObjects {
    void* UiPresentEvent = nullptr;  // "Global\KZFileRestoreUI"
    void* UiSideEvent = nullptr;     // "Global\KZFileRestoreUISideOpt"
    void* SrvSideEvent = nullptr;    // "Global\KZFileRestoreSrvSideOpt"
    void* Page = nullptr;            // the mapped 4096-byte section
};

class UiCommandServer {
public:
    // Everything passed in must outlive the thread; the service waits for it before it destroys
    // its fields. `disconnectDriver` is called by the release-all command after it has set
    // `stopEvent` (manual reset), so the driver is never left waiting for answers nobody gives;
    // empty: StopEvent only. `warn` gets the warnings of the file operations.
    UiCommandServer(HeldFileTable& table, CleanupList& cleanup, StoreLock& heldFileLock,
                    std::atomic<std::uint32_t>& holdMinutes, void* stopEvent, UiChannelObjects channel,
                    std::function<void()> disconnectDriver = {},
                    std::function<void(const std::wstring&)> warn = {});
    UiCommandServer(const UiCommandServer&) = delete;
    UiCommandServer& operator=(const UiCommandServer&) = delete;

    // The thread body; returns when StopEvent is set.
    void Run();
    // CreateThread procedure taking a UiCommandServer*.
    static unsigned long __stdcall ThreadProc(void* server);

private:
    HeldFileTable& table_;
    CleanupList& cleanup_;
    StoreLock& heldFileLock_;
    std::atomic<std::uint32_t>& holdMinutes_;
    void* stopEvent_;
    UiChannelObjects channel_;
    std::function<void()> disconnectDriver_;
    std::function<void(const std::wstring&)> warn_;
};

}  // namespace restore
