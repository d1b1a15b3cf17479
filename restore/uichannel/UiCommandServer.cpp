/*
 * Runs the service's end of a shared-memory command channel. A thread waits on the UI-side event,
 * copies the page into a private buffer and hands it to RunUiCommand, which answers through the
 * UiPeer implemented here over the same page and events. The UI-side event serves two purposes: it
 * announces a command to Run and acknowledges a page to PublishPage, so commands have to run one
 * at a time on this thread. The stop event ends the loop, whether it is set from outside or by
 * RequestStop during a command.
 */
#include "UiCommandServer.h"

#include "HeldObjectFiles.h"
#include "SharedPage.h"
#include "UiChannel.h"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>
#include "win/Wait.h"

namespace restore {

namespace {

// Also bounds how long an idle thread can miss a stop: Run tests the stop event only between
// waits, so up to 3 seconds.
constexpr DWORD kUiCommandWaitMs = 3000;
constexpr DWORD kAcknowledgeWaitMs = 1000;

class WinUiPeer final : public UiPeer {
public:
    WinUiPeer(const UiChannelObjects& channel, HANDLE stopEvent,
              const std::function<void()>& disconnectDriver)
        : channel_(channel), stopEvent_(stopEvent), disconnectDriver_(disconnectDriver)
    {
    }

    bool UiPresent() override { return kzwin::IsSignaled(channel_.UiPresentEvent); }

    void PublishPage(const std::uint8_t* buffer) override
    {
        // The page has to be complete before SrvSideEvent is set, because that event tells the UI
        // to read it.
        std::memcpy(channel_.Page, buffer, kSharedPageSize);
        SetEvent(channel_.SrvSideEvent);
        // The result is ignored, so a silent UI costs one second per page: a five-page listing
        // ends after about 5 seconds.
        WaitForSingleObject(channel_.UiSideEvent, kAcknowledgeWaitMs);
        // An acknowledgement left set would satisfy the next page's wait at once, or be taken by
        // Run as a new command.
        ResetEvent(channel_.UiSideEvent);
    }

    void SignalItemDone() override { SetEvent(channel_.SrvSideEvent); }

    void RequestStop() override
    {
        SetEvent(stopEvent_);
        if (disconnectDriver_) {
            disconnectDriver_();
        }
    }

private:
    const UiChannelObjects& channel_;
    HANDLE stopEvent_;
    const std::function<void()>& disconnectDriver_;
};

// True once StopEvent is set; a wait that fails (no event) also ends the thread instead of
// spinning.
bool StopRequested(HANDLE stop, DWORD waitMs)
{
    return WaitForSingleObject(stop, waitMs) != WAIT_TIMEOUT;
}

}  // namespace

UiCommandServer::UiCommandServer(HeldFileTable& table, CleanupList& cleanup, StoreLock& heldFileLock,
                                 std::atomic<std::uint32_t>& holdMinutes, void* stopEvent,
                                 UiChannelObjects channel, std::function<void()> disconnectDriver,
                                 std::function<void(const std::wstring&)> warn)
    : table_(table),
      cleanup_(cleanup),
      heldFileLock_(heldFileLock),
      holdMinutes_(holdMinutes),
      stopEvent_(stopEvent),
      channel_(channel),
      disconnectDriver_(std::move(disconnectDriver)),
      warn_(std::move(warn))
{
}

void UiCommandServer::Run()
{
    if (channel_.UiSideEvent == nullptr || channel_.SrvSideEvent == nullptr || channel_.Page == nullptr) {
        // Without the channel there is nothing to serve; still end with the others.
        WaitForSingleObject(stopEvent_, INFINITE);
        return;
    }
    // Reused for every command, and only the first kSharedPageSize bytes are refreshed; the rest
    // still holds whatever the previous command left there.
    std::vector<std::uint8_t> buffer(kUiWorkingBufferSize);
    WinUiPeer peer(channel_, stopEvent_, disconnectDriver_);
    WinStoreFileOps files(warn_);
    UiCommandContext commands{table_, cleanup_, heldFileLock_, holdMinutes_, files, peer};
    while (!StopRequested(stopEvent_, 0)) {
        if (WaitForSingleObject(channel_.UiSideEvent, kUiCommandWaitMs) != WAIT_OBJECT_0) {
            continue;
        }
        // Work on a copy: the UI can write the page at any time.
        std::memcpy(buffer.data(), channel_.Page, kSharedPageSize);
        // Must come before the command runs: PublishPage waits on this same event and would
        // otherwise take the command's own signal as the acknowledgement of its first page.
        ResetEvent(channel_.UiSideEvent);
        RunUiCommand(commands, buffer.data());
    }
}

unsigned long __stdcall UiCommandServer::ThreadProc(void* server)
{
    static_cast<UiCommandServer*>(server)->Run();
    return 0;
}

}  // namespace restore
