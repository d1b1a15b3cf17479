/*
 * Client side of a conversation with the file-restore service over one shared memory page and
 * named events. Open maps the page, checks its owner and opens the events; the request methods
 * then take the turn mutex, put a command at the start of the page and signal the UI-side event.
 * The service clears that event when it has taken the command and signals the service-side event
 * when it has answered. Listings arrive page by page, each copied out and acknowledged before the
 * next one. A Turn must stay alive for the whole conversation, since page and events are shared
 * with other restore programs.
 */
#include "UiClient.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include <cstring>
#include "win/Wait.h"

namespace restore::ui {

namespace {

constexpr const wchar_t* kPageName = kPageSectionName;
constexpr const wchar_t* kUiPresentName = kUiPresentEventName;
constexpr const wchar_t* kUiSideName = kUiSideEventName;
constexpr const wchar_t* kSrvSideName = kSrvSideEventName;

// Builds each failure status here; a default UiStatus{} is what the methods return for success.
// systemError stays 0 when no Windows call supplied a code.
UiStatus Fail(UiError error, std::wstring message, DWORD systemError = 0)
{
    UiStatus status;
    status.Error = error;
    status.SystemError = systemError;
    status.Message = std::move(message);
    return status;
}

std::wstring Seconds(DWORD ms)
{
    const DWORD tenths = (ms + 50) / 100;
    std::wstring text = std::to_wstring(tenths / 10);
    if (tenths % 10 != 0) {
        text += L"." + std::to_wstring(tenths % 10);
    }
    return text + (tenths == 10 ? L" second" : L" seconds");
}

// The text in what completes "did not answer ...", so it must read on from there: L"with the next
// page" and 5000 ms give "did not answer with the next page within 5 seconds".
UiStatus NoAnswer(DWORD ms, const wchar_t* what)
{
    return Fail(UiError::NoAnswer, std::wstring(L"The file-restore service did not answer ") + what +
                                       L" within " + Seconds(ms) +
                                       L". It may be busy or stopping; try again in a moment.");
}

// An item is identified by held path and volume name together, compared exactly, including case.
// The former path plays no part.
bool SameItem(const HeldItem& a, const HeldItem& b)
{
    return a.HeldPath == b.HeldPath && a.VolumeName == b.VolumeName;
}

// Turns each char into one wchar_t without any code page conversion, so it suits plain ASCII text
// only.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A drive letter that stands for a disk of this machine, not a share of another host (a mapped
// drive would send this user's network credentials to whatever host it names).
bool IsLocalDrive(const std::wstring& path)
{
    // Only the first character of the path is looked at: "D:\x\y" is judged by the root "D:\".
    // Network, optical, unknown and missing drives all fall to the default and count as not local.
    const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
    switch (GetDriveTypeW(root)) {
        case DRIVE_FIXED:
        case DRIVE_REMOVABLE:
        case DRIVE_RAMDISK:
            return true;
        default:
            return false;
    }
}

// The owner of a kernel object in string form; empty when it cannot be read.
std::wstring OwnerOf(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    // The owner SID points into this descriptor, so the descriptor must stay allocated until the
    // SID has been converted.
    const kzwin::UniqueLocalMemory descriptorOwner(descriptor);
    LPWSTR text = nullptr;
    if (owner == nullptr || !ConvertSidToStringSidW(owner, &text)) {
        return {};
    }
    const kzwin::UniqueLocalMemory textOwner(text);
    // The returned string is a copy made before textOwner frees the buffer.
    return text;
}

}  // namespace

// Shared by the section and the events: a name that does not exist is taken to mean that the
// service is not running. The Windows error code is kept in the status in each case.
UiStatus OpenError(DWORD error, const wchar_t* object)
{
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return Fail(
            UiError::ServiceNotRunning,
            L"The file-restore service is not running, so deleted files cannot be listed or restored. "
            L"Start the service \"KZFileRestoreSrv\" (or ask your administrator to) and try again.",
            error);
    }
    if (error == ERROR_ACCESS_DENIED) {
        return Fail(UiError::AccessDenied,
                    std::wstring(L"This account may not talk to the file-restore service: access to \"") +
                        object + L"\" was denied.",
                    error);
    }
    return Fail(UiError::System,
                std::wstring(L"Cannot open \"") + object + L"\" of the file-restore service (Windows error " +
                    std::to_wstring(error) + L").",
                error);
}

kzwin::UniqueHandle OpenTurnMutex()
{
    // Whichever restore program comes first creates the mutex, in its own user's name; the
    // access list lets every interactive user's program open it afterwards. Only the rights a
    // turn needs are asked for, so an existing mutex opens under that list too.
    kzwin::UniqueSecurityDescriptor descriptor;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kUiTurnMutexDacl, SDDL_REVISION_1,
                                                             descriptor.put(), nullptr)) {
        // If the access list cannot be built, the pointer stays null and the mutex is created with
        // the default security of this process.
        attributes.lpSecurityDescriptor = descriptor.get();
    }
    return kzwin::UniqueHandle(
        CreateMutexExW(&attributes, kUiTurnMutexName, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
}

// Holds the client mutex for one conversation.
class UiClient::Turn {
public:
    // Releases the mutex on every way out of a conversation, early error returns included. A mutex
    // belongs to the thread that waited for it, so a Turn must be destroyed on the thread that
    // took it.
    ~Turn()
    {
        if (held_ != nullptr) {
            ReleaseMutex(held_);
        }
    }
    // Null while no turn is held, which is also the case when there is no mutex at all. The handle
    // is borrowed from turn_, so a Turn must end before turn_ is closed.
    HANDLE held_ = nullptr;
};

UiClient::UiClient(UiClientOptions options) : options_(options) {}

UiClient::~UiClient()
{
    Close();
}

UiStatus UiClient::Open()
{
    // Makes a repeated Open start afresh: old handles are dropped and an earlier announcement is
    // withdrawn first if the options ask for it.
    Close();
    // READ_CONTROL is needed for reading the owner below; the mapping itself needs only the read
    // and write rights.
    section_.reset(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, kPageName));
    if (!section_) {
        return OpenError(GetLastError(), kPageName);
    }
    // Any user could create a page of that name before the service does and fill it with
    // listings of his choosing; only one the service could have made is read.
    if (const std::wstring owner = OwnerOf(section_.get()); !IsServiceObjectOwner(owner)) {
        section_.reset();
        return Fail(UiError::NotTrusted, L"The shared page \"" + std::wstring(kPageName) +
                                             L"\" was not made by the file-restore service (its owner is " +
                                             (owner.empty() ? std::wstring(L"unknown") : owner) +
                                             L"); nothing is read from it.");
    }
    // Mapping the full page fails when the section is smaller than the layout needs.
    view_.reset(MapViewOfFile(section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedPageSize));
    if (!view_) {
        // The code is saved first because closing the section may change the thread's last error.
        const DWORD error = GetLastError();
        section_.reset();
        if (error == ERROR_ACCESS_DENIED) {
            return OpenError(error, kPageName);
        }
        return Fail(
            UiError::BadPage,
            L"The shared page of the file-restore service cannot be mapped as 4096 bytes (Windows error " +
                std::to_wstring(error) + L").",
            error);
    }
    const DWORD access = SYNCHRONIZE | EVENT_MODIFY_STATE;
    const std::pair<kzwin::UniqueHandle*, const wchar_t*> events[] = {
        {&uiPresent_, kUiPresentName}, {&uiSide_, kUiSideName}, {&srvSide_, kSrvSideName}};
    for (const auto& [owner, name] : events) {
        owner->reset(OpenEventW(access, FALSE, name));
        if (!*owner) {
            const DWORD error = GetLastError();
            // Drops whatever was opened so far, so a failed Open leaves no half-open client.
            // announced_ is still false here, so the presence event is not touched.
            Close();
            return OpenError(error, name);
        }
    }
    // Without the mutex (it cannot be created) conversations are simply not serialised.
    turn_ = OpenTurnMutex();
    // Must be read before the event is set below, or this client would take its own signal for
    // another program's.
    otherUiOpen_ = kzwin::IsSignaled(uiPresent_.get());
    if (options_.AnnounceUi) {
        SetEvent(uiPresent_.get());
        announced_ = true;
    }
    return UiStatus{};
}

void UiClient::Close()
{
    // The presence event is cleared only by a client that set it, and with LeaveOtherUiOpen not if
    // it was already set when this client opened.
    if (announced_ && options_.ClearUiOnClose && !(options_.LeaveOtherUiOpen && otherUiOpen_) && uiPresent_) {
        // Wait for another program's conversation to end rather than cut its listing short.
        Turn turn;
        // Waits 2 seconds at most. After a timeout held_ stays null, so nothing is released, and
        // the event is reset without the turn. The Turn ends with this block, before turn_ is
        // closed below.
        if (turn_ && WaitForSingleObject(turn_.get(), 2000) != WAIT_TIMEOUT) {
            turn.held_ = turn_.get();
        }
        ResetEvent(uiPresent_.get());
    }
    announced_ = false;
    view_.reset();
    section_.reset();
    uiPresent_.reset();
    uiSide_.reset();
    srvSide_.reset();
    turn_.reset();
}

// Repeated at the start of each turn because another program's Close may have reset the shared
// event since Open.
void UiClient::AnnouncePresence()
{
    if (options_.AnnounceUi && uiPresent_) {
        SetEvent(uiPresent_.get());
        announced_ = true;
    }
}

// On success the caller's Turn holds the mutex until it goes out of scope. Without a mutex it
// succeeds with held_ left null.
UiStatus UiClient::TakeTurn(Turn* turn)
{
    if (!IsOpen()) {
        return Fail(UiError::ServiceNotRunning, L"The connection to the file-restore service is not open.");
    }
    if (turn_) {
        const DWORD wait = WaitForSingleObject(turn_.get(), options_.TurnTimeoutMs);
        // WAIT_ABANDONED also gives ownership: the former owner's thread ended without releasing
        // the mutex. Treating it as a failure would leave the mutex owned and never released by
        // the Turn.
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            return Fail(UiError::Busy,
                        L"Another file-restore program is talking to the service. Try again when it "
                        L"has finished.");
        }
        turn->held_ = turn_.get();
    }
    AnnouncePresence();
    return UiStatus{};
}

// Polls because Windows can wait for an event to become signaled but not for it to be reset. The
// event is tested before the deadline, so even a timeout of 0 gets one look.
bool UiClient::WaitUiSideClear(DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (kzwin::IsSignaled(uiSide_.get())) {
        if (GetTickCount64() >= deadline) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// The caller must hold the turn, and the command must fit in the mapped kSharedPageSize bytes.
// Without waitTaken, success means only that the command was placed and signaled; with it, the
// service has also taken it.
UiStatus UiClient::Send(const std::vector<std::uint8_t>& command, bool waitTaken)
{
    // The previous command or acknowledgement must have been taken, or this one would be lost.
    if (!WaitUiSideClear(options_.TakeTimeoutMs)) {
        return Fail(UiError::Busy, L"The file-restore service has not taken the previous request within " +
                                       Seconds(options_.TakeTimeoutMs) + L". It may be busy or stopping.");
    }
    // The bytes must be in place before the event is set, since the signal tells the service that
    // it may read them.
    std::memcpy(view_.get(), command.data(), command.size());
    SetEvent(uiSide_.get());
    if (waitTaken && !WaitUiSideClear(options_.TakeTimeoutMs)) {
        return NoAnswer(options_.TakeTimeoutMs, L"the request");
    }
    return UiStatus{};
}

// Tells the service that the answer was read and the page is free again. Whatever is needed from
// the page must be read or copied before this call.
void UiClient::Acknowledge()
{
    auto* page = static_cast<std::uint8_t*>(view_.get());
    // The signal is reset and the two fields are written before uiSide_ is set. Once that is set
    // the service may answer again, and a later reset or write could wipe out its next page or
    // signal.
    ResetEvent(srvSide_.get());
    WriteU32(page, kPageCommandOffset, static_cast<std::uint32_t>(UiCommand::Reserved));
    WriteU32(page, kPageFinalOffset, kUnansweredMark);
    SetEvent(uiSide_.get());
}

// Collects pages until the final one. On failure *items is left untouched, though pages may
// already hold entries. strays, if given, counts signals that brought no listing answer.
UiStatus UiClient::ReceiveListing(std::vector<HeldItem>* items, std::vector<ListingPageInfo>* pages,
                                  std::size_t* strays)
{
    const auto* shared = static_cast<const std::uint8_t*>(view_.get());
    std::vector<std::uint8_t> copy(kSharedPageSize);
    std::vector<HeldItem> read;
    std::string bad;  // the first layout fault
    for (;;) {
        // Each page gets a full answer timeout of its own; stray signals within the wait do not
        // extend it.
        const ULONGLONG deadline = GetTickCount64() + options_.AnswerTimeoutMs;
        for (;;) {
            // Reading the clock once and testing it against the deadline first keeps the unsigned
            // subtraction below from wrapping around.
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline ||
                WaitForSingleObject(srvSide_.get(), static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
                if (!bad.empty()) {
                    // No more pages after a faulty one: report the fault, not the silence.
                    return Fail(UiError::BadPage,
                                L"The file-restore service's answer does not follow the page layout: " +
                                    Widen(bad) + L".");
                }
                return NoAnswer(options_.AnswerTimeoutMs,
                                read.empty() ? L"the listing request" : L"with the next page");
            }
            if (IsListingAnswer(shared)) {
                break;
            }
            // A signal for an item of an earlier command; the page may have been answered since.
            ResetEvent(srvSide_.get());
            if (IsListingAnswer(shared)) {
                break;
            }
            if (strays != nullptr) {
                ++*strays;
            }
        }
        // Parsing works on a private copy, since the service may overwrite the page as soon as it
        // is acknowledged.
        std::memcpy(copy.data(), shared, kSharedPageSize);
        Acknowledge();
        ListingPageInfo info;
        std::string why;
        if (!ParseListingPage(copy.data(), &info, &read, &why)) {
            // Take the remaining pages all the same, so the service is not left waiting for
            // acknowledgements and the next request starts in step.
            if (bad.empty()) {
                // Only the first fault is kept. If page 2 of 3 is faulty, page 3 is still taken
                // and acknowledged, and then the call fails with the fault of page 2.
                bad = why;
            }
            // info cannot be relied on after a failed parse, so the final mark is read straight
            // from the copy; 1 ends the listing.
            if (ReadU32(copy.data(), kPageFinalOffset) == 1) {
                break;
            }
            continue;
        }
        if (pages != nullptr) {
            pages->push_back(info);
        }
        if (info.Final) {
            break;
        }
    }
    if (!bad.empty()) {
        return Fail(UiError::BadPage, L"The file-restore service's answer does not follow the page layout: " +
                                          Widen(bad) + L".");
    }
    // Nothing listed reaches a file function unless it names a held copy on a local drive.
    skipped_ = DropUntrustedItems(&read);
    const auto beforeRemote = read.size();
    // Both paths must be on a local drive: the held copy is the source and the former path is
    // where the file belongs.
    read.erase(std::remove_if(read.begin(), read.end(),
                              [](const HeldItem& item) {
                                  return !IsLocalDrive(item.FormerPath) || !IsLocalDrive(item.HeldPath);
                              }),
               read.end());
    // Adds both filters together: if the first drops 2 items and this one drops 1, skipped_ is 3.
    skipped_ += beforeRemote - read.size();
    *items = std::move(read);
    return UiStatus{};
}

UiStatus UiClient::List(std::vector<HeldItem>* items, std::vector<ListingPageInfo>* pages)
{
    // Cleared first so that a failed listing does not show the count of an earlier one.
    skipped_ = 0;
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    // An old signal left from an earlier conversation would otherwise pass for the answer. It must
    // be reset before the command goes out, as the answer may follow at once.
    ResetEvent(srvSide_.get());
    if (UiStatus status = Send(ListCommand(), false); !status) {
        return status;
    }
    return ReceiveListing(items, pages, nullptr);
}

// Sends the items in as many pages as needed, then asks for a listing to learn which of them are
// still held. An empty list succeeds without contacting the service.
UiStatus UiClient::RunItems(UiCommand command, const std::vector<HeldItem>& items, ItemsOutcome* outcome)
{
    *outcome = ItemsOutcome{};
    if (items.empty()) {
        return UiStatus{};
    }
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    // Check every item first so that nothing is half sent.
    for (std::size_t i = 0; i < items.size();) {
        std::vector<std::uint8_t> page;
        if (!ItemsCommand(command, items, &i, &page)) {
            // ItemsCommand moves i past the items it packed, so after a failure i is the index of
            // the item that could not be packed.
            return Fail(UiError::BadRequest,
                        L"This path cannot be sent to the file-restore service (empty or too "
                        L"long): " +
                            items[i].HeldPath);
        }
    }
    ResetEvent(srvSide_.get());
    for (std::size_t next = 0; next < items.size();) {
        std::vector<std::uint8_t> page;
        const std::size_t first = next;
        (void)ItemsCommand(command, items, &next, &page);
        if (UiStatus status = Send(page, true); !status) {
            return status;
        }
        // Counts items handed over, not items done, and stays valid if a later page fails. With 5
        // items and room for 2 per page, next runs 2, 4, 5 and Sent grows alike.
        outcome->Sent += next - first;
    }
    // The service signals after every item; wait for the first, then let a listing (answered
    // only after the last item) tell what is still held.
    if (WaitForSingleObject(srvSide_.get(), options_.AnswerTimeoutMs) != WAIT_OBJECT_0) {
        return NoAnswer(options_.AnswerTimeoutMs, L"the request");
    }
    ResetEvent(srvSide_.get());
    // Counts the signals noticed, not the items: several signals set before a wait merge into one.
    // ReceiveListing adds the later ones that carry no listing.
    outcome->Signals = 1;
    if (UiStatus status = Send(ListCommand(), false); !status) {
        return status;
    }
    if (UiStatus status = ReceiveListing(&outcome->ListingAfter, nullptr, &outcome->Signals); !status) {
        return status;
    }
    // Success of the call does not mean that each item was handled; StillHeld tells which were
    // not. The break keeps an item from being added twice if the listing repeats it.
    for (const HeldItem& item : items) {
        for (const HeldItem& listed : outcome->ListingAfter) {
            if (SameItem(item, listed)) {
                outcome->StillHeld.push_back(item);
                break;
            }
        }
    }
    return UiStatus{};
}

UiStatus UiClient::Restore(const std::vector<HeldItem>& items, ItemsOutcome* outcome)
{
    return RunItems(UiCommand::RestoreSelected, items, outcome);
}

UiStatus UiClient::Release(const std::vector<HeldItem>& items, ItemsOutcome* outcome)
{
    return RunItems(UiCommand::ReleaseSelected, items, outcome);
}

UiStatus UiClient::GetHoldMinutes(std::uint32_t* minutes)
{
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    ResetEvent(srvSide_.get());
    if (UiStatus status = Send(HoldGetCommand(), false); !status) {
        return status;
    }
    if (WaitForSingleObject(srvSide_.get(), options_.AnswerTimeoutMs) != WAIT_OBJECT_0) {
        return NoAnswer(options_.AnswerTimeoutMs, L"with the hold time");
    }
    *minutes = ReadU32(static_cast<const std::uint8_t*>(view_.get()), kHoldMinutesOffset);
    // The minutes are read above, before this call gives the page back to the service.
    Acknowledge();
    return UiStatus{};
}

// The service's signal alone counts as confirmation. The page is not read back, and the value is
// passed on without a range check here.
UiStatus UiClient::SetHoldMinutes(std::uint32_t minutes)
{
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    ResetEvent(srvSide_.get());
    if (UiStatus status = Send(HoldSetCommand(minutes), false); !status) {
        return status;
    }
    if (WaitForSingleObject(srvSide_.get(), options_.AnswerTimeoutMs) != WAIT_OBJECT_0) {
        return NoAnswer(options_.AnswerTimeoutMs, L"the request to set the hold time");
    }
    ResetEvent(srvSide_.get());
    return UiStatus{};
}

UiStatus UiClient::ReleaseAll()
{
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    // No answer is awaited for this command, so success means that the service has taken it, not
    // that the release is finished.
    return Send(BareCommand(static_cast<std::uint32_t>(UiCommand::ReleaseAllAndStop)), true);
}

// Silence is not an error here: if no signal comes within waitMs, the status is still success and
// *answered is false. When the turn or the sending fails, *answered is left unset.
UiStatus UiClient::SendBare(std::uint32_t command, DWORD waitMs, bool* answered)
{
    Turn turn;
    if (UiStatus status = TakeTurn(&turn); !status) {
        return status;
    }
    ResetEvent(srvSide_.get());
    if (UiStatus status = Send(BareCommand(command), false); !status) {
        return status;
    }
    *answered = WaitForSingleObject(srvSide_.get(), waitMs) == WAIT_OBJECT_0;
    if (*answered) {
        Acknowledge();
    }
    return UiStatus{};
}

}  // namespace restore::ui
