// Client of the file-restore service's UI channel: the shared page "Global\KZShareBuffForUI"
// and the events "Global\KZFileRestoreUI", "Global\KZFileRestoreUISideOpt" and
// "Global\KZFileRestoreSrvSideOpt". Every wait is bounded; a service that is not running, does
// not answer in time, or writes a page that does not follow the layout gives an error status.
//
// How a conversation stays in step with the service:
// - A command is written only after "Global\KZFileRestoreUISideOpt" is clear, that is after the
//   service has taken the previous command or acknowledgement.
// - A listing command carries kUnansweredMark in its final-page field; a page is taken as an
//   answer only once that field reads 0 or 1, so the per-item signals of an earlier restore or
//   release are never mistaken for a listing page.
// - Before acknowledging a page the client writes command 4 (does nothing) and the mark into
//   the page: an acknowledgement that arrives after the service stopped waiting is then taken
//   as a harmless command instead of a repeat of the last one.
// - Restore and release are followed by a listing, which the service answers only after the
//   last item, so the caller learns which items are still held.
// - Programs using this client take turns through the mutex "Global\KZFileRestoreUIClient".
// - The page is read only when local system or the Administrators group owns it, and a listed
//   entry is kept only when it names a held copy on a local drive (see Skipped): a page any user
//   could have written is never a reason to touch a path.
#pragma once

#include "UiPage.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace restore::ui {

enum class UiError {
    None,
    ServiceNotRunning,  // the page or an event does not exist
    AccessDenied,       // they exist but this account may not open them
    Busy,               // another UI program kept its turn too long, or the service did not take a command
    NoAnswer,           // the service did not answer in time
    BadPage,            // the answer does not follow the page layout
    BadRequest,         // an item cannot be sent (empty or too long a path)
    NotTrusted,         // the page exists but was not made by the service (its owner)
    System,             // any other Windows error
};

struct UiStatus {
    UiError Error = UiError::None;
    DWORD SystemError = 0;
    std::wstring Message;  // a sentence for the person; empty on success

    explicit operator bool() const { return Error == UiError::None; }
};

struct UiClientOptions {
    bool AnnounceUi = true;      // set "Global\KZFileRestoreUI" while open (pauses expiry, needed to list)
    bool ClearUiOnClose = true;  // clear it again on Close
    // Leave it set on Close when it was already set at Open: another UI program (the window)
    // is open, and a short-lived one (a console form) must not end its pause of expiry.
    bool LeaveOtherUiOpen = false;
    DWORD AnswerTimeoutMs = 5000;  // for each answer page, the hold time and the first item signal
    DWORD TakeTimeoutMs = 5000;    // for the service to take a command
    DWORD TurnTimeoutMs = 15000;   // for another UI program to finish its conversation
};

struct ItemsOutcome {
    std::size_t Sent = 0;
    std::size_t Signals = 0;             // item signals seen; signals set in quick succession merge into one
    std::vector<HeldItem> StillHeld;     // requested items the listing afterwards still shows
    std::vector<HeldItem> ListingAfter;  // the whole listing afterwards
};

class UiClient {
public:
    explicit UiClient(UiClientOptions options = {});
    ~UiClient();
    UiClient(const UiClient&) = delete;
    UiClient& operator=(const UiClient&) = delete;

    [[nodiscard]] UiStatus Open();
    void Close();
    bool IsOpen() const { return view_.get() != nullptr; }
    // Sets "Global\KZFileRestoreUI" again (another UI program may have cleared it on exit).
    void AnnouncePresence();

    [[nodiscard]] UiStatus List(std::vector<HeldItem>* items, std::vector<ListingPageInfo>* pages = nullptr);
    [[nodiscard]] UiStatus Restore(const std::vector<HeldItem>& items, ItemsOutcome* outcome);
    [[nodiscard]] UiStatus Release(const std::vector<HeldItem>& items, ItemsOutcome* outcome);
    [[nodiscard]] UiStatus GetHoldMinutes(std::uint32_t* minutes);
    [[nodiscard]] UiStatus SetHoldMinutes(std::uint32_t minutes);
    // Releases every held object and ends the service's workers; nothing is answered.
    [[nodiscard]] UiStatus ReleaseAll();
    // Listed entries the last listing dropped because they do not name a held copy on a local
    // drive (IsTrustedListedItem, and a drive letter of a disk of this machine). Items returned
    // by List and in ItemsOutcome never include such entries.
    std::size_t Skipped() const { return skipped_; }
    // Sends command `command` with an empty payload and waits up to waitMs for any signal.
    [[nodiscard]] UiStatus SendBare(std::uint32_t command, DWORD waitMs, bool* answered);

private:
    class Turn;
    UiStatus TakeTurn(Turn* turn);
    UiStatus Send(const std::vector<std::uint8_t>& command, bool waitTaken);
    UiStatus ReceiveListing(std::vector<HeldItem>* items, std::vector<ListingPageInfo>* pages,
                            std::size_t* strays);
    void Acknowledge();
    UiStatus RunItems(UiCommand command, const std::vector<HeldItem>& items, ItemsOutcome* outcome);
    bool WaitUiSideClear(DWORD timeoutMs);

    UiClientOptions options_;
    kzwin::UniqueHandle section_;
    kzwin::UniqueMapView view_;
    kzwin::UniqueHandle uiPresent_;
    kzwin::UniqueHandle uiSide_;
    kzwin::UniqueHandle srvSide_;
    kzwin::UniqueHandle turn_;
    bool announced_ = false;
    bool otherUiOpen_ = false;  // "Global\KZFileRestoreUI" was already set at Open
    std::size_t skipped_ = 0;
};

// The status for a Windows error met while opening the channel.
UiStatus OpenError(DWORD error, const wchar_t* object);

}  // namespace restore::ui
