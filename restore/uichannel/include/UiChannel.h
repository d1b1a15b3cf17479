// The service's side of the UI command channel, platform-free. The Win32 thread in
// UiCommandServer.h copies each command page into the working buffer and calls RunUiCommand.
//
// Bounds decisions for what the UI writes (it runs as an ordinary user, so the page is
// outside input):
// - Nothing beyond the 4096-byte command copy is read. Items of commands 1 and 2 are read one
//   by one; an item whose held path or volume name is not terminated within the page ends the
//   command there, so a count larger than the items present stops at the page end. Items read
//   before that point are acted on.
// - A listing entry too large for an empty page (the three strings 1996 characters or more)
//   is skipped and the listing goes on with the next record; it never makes the listing loop.
// - A listing copies the Held records under HeldFileLock and publishes its pages after letting
//   the lock go: a UI that never acknowledges delays only its own listing, never the driver's
//   answers, the maintenance or the database save.
// - A hold time set through the page is brought into kMinHoldMinutes..kMaxHoldMinutes; the
//   answer to "get" shows the value in force.
#pragma once

#include "HeldFileStore.h"
#include "SharedPage.h"
#include "StoreLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace restore {

// The named objects of the channel as the commands use them.
class UiPeer {
public:
    // "Global\KZFileRestoreUI", tested without waiting.
    virtual bool UiPresent() = 0;
    // Copies the first 4096 bytes of the buffer into the shared page, sets
    // "Global\KZFileRestoreSrvSideOpt", waits up to 1000 ms for "Global\KZFileRestoreUISideOpt"
    // and clears it whether or not it came.
    virtual void PublishPage(const std::uint8_t* buffer) = 0;
    // Sets "Global\KZFileRestoreSrvSideOpt" without waiting.
    virtual void SignalItemDone() = 0;
    // Sets StopEvent and closes the driver port, as the service's stop does.
    virtual void RequestStop() = 0;

protected:
    ~UiPeer() = default;
};

struct UiCommandContext {
    HeldFileTable& Table;
    CleanupList& Cleanup;
    StoreLock& HeldFileLock;
    std::atomic<std::uint32_t>& HoldMinutes;
    StoreFileOps& Files;
    UiPeer& Peer;
};

// Bytes one listing entry of this record takes.
std::size_t ListingEntrySize(const HeldFileRecord& record);

// Runs the command named at offset 0 of the working buffer (kUiWorkingBufferSize bytes,
// the first kSharedPageSize of which hold the page copy). Commands above 5 are ignored.
void RunUiCommand(UiCommandContext& ctx, std::uint8_t* buffer);

void ListHeld(UiCommandContext& ctx, std::uint8_t* buffer);
void ReleaseSelected(UiCommandContext& ctx, std::uint8_t* buffer);
void RestoreSelected(UiCommandContext& ctx, std::uint8_t* buffer);
void HoldTimeSetting(UiCommandContext& ctx, std::uint8_t* buffer);
void ReleaseAllAndStop(UiCommandContext& ctx);

// One item of commands 1 and 2, as read from the page.
struct PageItem {
    std::wstring HeldPath;
    std::wstring VolumeName;
    std::wstring Key;  // VolumeName + HeldPath without its first two characters
};

// Reads the item at *offset within the first kSharedPageSize bytes of the page and advances
// *offset past it. Empty when either string is not terminated within the page.
std::optional<PageItem> ReadPageItem(const std::uint8_t* page, std::size_t* offset);

}  // namespace restore
