// The contract between the service and the programs that show what it holds: the 4096-byte page
// "Global\KZShareBuffForUI", the three events that pace the conversation, the mutex through which
// those programs take turns, the access list of each object, who may own them, and the range of
// the hold time. The service and the restore program both build on this header.
//
// Page: integers are little-endian, text is UTF-16 with a terminating zero. Listing entries are
// packed from offset 12 with no alignment, so they are written and read with memcpy at byte
// offsets.
//
// The page carries no identity: every interactive user who can open the objects sees and acts on
// every held object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace restore {

// ---- named objects ----------------------------------------------------------------------------

inline constexpr wchar_t kPageSectionName[] = L"Global\\KZShareBuffForUI";
// Set by the UI while it is open.
inline constexpr wchar_t kUiPresentEventName[] = L"Global\\KZFileRestoreUI";
// Set by the UI when it has put a command in the page or read an answer; cleared by the service.
inline constexpr wchar_t kUiSideEventName[] = L"Global\\KZFileRestoreUISideOpt";
// Set by the service when it has put an answer in the page or finished an item.
inline constexpr wchar_t kSrvSideEventName[] = L"Global\\KZFileRestoreSrvSideOpt";
// Held by a restore program for one conversation, so two programs never interleave commands.
inline constexpr wchar_t kUiTurnMutexName[] = L"Global\\KZFileRestoreUIClient";

// Access lists, in SDDL. Local system and administrators have full access; interactive users
// have what the restore program needs:
// - the section: SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ and READ_CONTROL (0x20007), to
//   map it read/write and to read its owner before trusting it;
// - the events: SYNCHRONIZE | EVENT_MODIFY_STATE (0x100002), to wait on, set and clear them;
// - the turn mutex: SYNCHRONIZE | MUTEX_MODIFY_STATE (0x100001), to wait for and release it.
// The service creates the section and the events, naming the Administrators group as owner
// (kServiceObjectOwnerSddl before the list) so that any later run of it recognises them; the
// turn mutex is created by whichever restore program comes first.
inline constexpr wchar_t kServiceObjectOwnerSddl[] = L"O:BA";
inline constexpr wchar_t kPageSectionDacl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x20007;;;IU)";
inline constexpr wchar_t kPageEventDacl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;IU)";
inline constexpr wchar_t kUiTurnMutexDacl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;IU)";

inline constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";
inline constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// Whether a section or event that already exists under one of the names above may be used by the
// service: only when local system or the Administrators group owns it, which an ordinary user
// cannot arrange. `ownerSid` is the owner in string form ("S-1-5-18"); empty when the owner could
// not be read, which is never accepted.
inline bool IsServiceObjectOwner(std::wstring_view ownerSid)
{
    return ownerSid.compare(kLocalSystemSid) == 0 || ownerSid.compare(kAdministratorsSid) == 0;
}

// ---- hold time --------------------------------------------------------------------------------

// The hold time in force is always within this range (the largest is the one the service's
// description names); a value set through the page or read from the database is brought into it.
inline constexpr std::uint32_t kMinHoldMinutes = 1;
inline constexpr std::uint32_t kMaxHoldMinutes = 30;

constexpr std::uint32_t ClampHoldMinutes(std::uint32_t minutes)
{
    return minutes < kMinHoldMinutes ? kMinHoldMinutes
                                     : (minutes > kMaxHoldMinutes ? kMaxHoldMinutes : minutes);
}

// ---- page layout ------------------------------------------------------------------------------

constexpr std::size_t kSharedPageSize = 4096;
// The UI thread's buffer: the command copy plus room for the answers built over it.
constexpr std::size_t kUiWorkingBufferSize = 8192;

enum class UiCommand : std::uint32_t {
    ListHeld = 0,
    ReleaseSelected = 1,
    RestoreSelected = 2,
    HoldTimeSetting = 3,
    Reserved = 4,  // does nothing
    ReleaseAllAndStop = 5,
};

struct SharedPageHeader {
    std::uint32_t Command;    // written by the UI; answers leave it as it was
    std::uint32_t Count;      // entries in a listing page, items in a command
    std::uint32_t FinalPage;  // listing: 1 on the last page, 0 on the others
};
static_assert(sizeof(SharedPageHeader) == 12);
static_assert(offsetof(SharedPageHeader, Command) == 0);
static_assert(offsetof(SharedPageHeader, Count) == 4);
static_assert(offsetof(SharedPageHeader, FinalPage) == 8);

constexpr std::size_t kPageCommandOffset = offsetof(SharedPageHeader, Command);
constexpr std::size_t kPageCountOffset = offsetof(SharedPageHeader, Count);
constexpr std::size_t kPageFinalOffset = offsetof(SharedPageHeader, FinalPage);
constexpr std::size_t kPagePayloadOffset = sizeof(SharedPageHeader);
// Zeroed on every listing page that is not the last.
constexpr std::size_t kPageTailZeroOffset = 4094;
static_assert(kPageTailZeroOffset + sizeof(std::uint16_t) == kSharedPageSize);
// A listing entry is written only while used + 1 + entry size stays below this.
constexpr std::size_t kListingLimit = 4079;
static_assert(kPagePayloadOffset + kListingLimit <= kPageTailZeroOffset, "entries never reach the tail zero");

// Fixed part of a listing entry: five numbers, each in the first 8 bytes of a 16-byte slot
// (the last 8 bytes of each slot are not written), then FormerPath, HeldPath and VolumeName,
// each terminated.
#pragma pack(push, 1)
struct ListingEntryFixed {
    std::int64_t Size;
    std::uint8_t SizeUnused[8];
    std::uint64_t Info1;
    std::uint8_t Info1Unused[8];
    std::uint64_t Info2;
    std::uint8_t Info2Unused[8];
    std::uint64_t Info3;
    std::uint8_t Info3Unused[8];
    std::uint64_t Info4;
    std::uint8_t Info4Unused[8];
};
#pragma pack(pop)
static_assert(offsetof(ListingEntryFixed, Size) == 0);
static_assert(offsetof(ListingEntryFixed, Info1) == 16);
static_assert(offsetof(ListingEntryFixed, Info2) == 32);
static_assert(offsetof(ListingEntryFixed, Info3) == 48);
static_assert(offsetof(ListingEntryFixed, Info4) == 64);
static_assert(sizeof(ListingEntryFixed) == 80);
constexpr std::size_t kEntryFormerPathOffset = sizeof(ListingEntryFixed);
// Fixed part plus three terminators.
constexpr std::size_t kEntryBaseSize = kEntryFormerPathOffset + 3 * sizeof(std::uint16_t);
static_assert(kEntryBaseSize == 86);

// Hold-time command: minutes, then the operation.
constexpr std::size_t kHoldMinutesOffset = 12;
constexpr std::size_t kHoldOperationOffset = 16;
enum class HoldOperation : std::uint32_t { Set = 0, Get = 1 };

// Reads a terminated UTF-16 string at *offset that must end at or before `end` (at most the
// page size); on success *offset moves past the terminator. Both sides of the page read their
// texts with it, so neither ever reads past the page.
inline bool ReadPageText(const std::uint8_t* page, std::size_t end, std::size_t* offset, std::wstring* out)
{
    out->clear();
    for (std::size_t at = *offset; at + 2 <= end; at += 2) {
        const auto unit = static_cast<std::uint16_t>(page[at] | page[at + 1] << 8);
        if (unit == 0) {
            *offset = at + 2;
            return true;
        }
        out->push_back(static_cast<wchar_t>(unit));
    }
    return false;
}

}  // namespace restore
