/*
 * Converts between the UI's typed requests and the raw bytes of a shared page, and vets the paths
 * found in a listing. The command builders start from Header, whose mark in the final field is
 * what IsListingAnswer later tests for. ItemsCommand keeps its place in *next, so a long selection
 * takes several calls. ParseListingPage checks layout only; whether the paths it yields may be
 * acted on is a separate step, DropUntrustedItems.
 */
#include "UiPage.h"

#include <algorithm>
#include <string_view>

#include <cstring>

namespace restore::ui {

namespace {

// The page ends exactly at the payload offset, so whatever a builder appends becomes the start of
// the payload.
std::vector<std::uint8_t> Header(UiCommand command, std::uint32_t count)
{
    std::vector<std::uint8_t> page(kPagePayloadOffset, 0);
    WriteU32(page.data(), kPageCommandOffset, static_cast<std::uint32_t>(command));
    WriteU32(page.data(), kPageCountOffset, count);
    WriteU32(page.data(), kPageFinalOffset, kUnansweredMark);
    return page;
}

std::uint64_t ReadU64(const std::uint8_t* page, std::size_t offset)
{
    std::uint64_t v = 0;
    // Walks from the highest byte down because the page is little-endian: bytes 02 01 followed by
    // zeros give 0x0102.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | page[offset + static_cast<std::size_t>(i)];
    }
    return v;
}

void PutWide(std::vector<std::uint8_t>* page, const std::wstring& text)
{
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint16_t>(c);
        page->push_back(static_cast<std::uint8_t>(unit));
        page->push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    page->push_back(0);
    page->push_back(0);
}

// Strings on the page are delimited only by their terminators, so an embedded zero would make the
// reader take the rest of a path as the volume name.
bool Packable(const std::wstring& text)
{
    return !text.empty() && text.find(L'\0') == std::wstring::npos;
}

}  // namespace

// No bounds check: the caller must have four bytes at the offset. Each byte is widened before its
// shift so that a high top byte cannot overflow a signed int.
std::uint32_t ReadU32(const std::uint8_t* page, std::size_t offset)
{
    return static_cast<std::uint32_t>(page[offset]) | static_cast<std::uint32_t>(page[offset + 1]) << 8 |
           static_cast<std::uint32_t>(page[offset + 2]) << 16 |
           static_cast<std::uint32_t>(page[offset + 3]) << 24;
}

void WriteU32(std::uint8_t* page, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        page[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<std::uint8_t> ListCommand()
{
    return Header(UiCommand::ListHeld, 0);
}

std::vector<std::uint8_t> HoldGetCommand()
{
    auto page = Header(UiCommand::HoldTimeSetting, 0);
    page.resize(kHoldOperationOffset + 4, 0);
    WriteU32(page.data(), kHoldOperationOffset, static_cast<std::uint32_t>(HoldOperation::Get));
    return page;
}

// The range is not checked here; the service clamps the value when it stores it.
std::vector<std::uint8_t> HoldSetCommand(std::uint32_t minutes)
{
    auto page = Header(UiCommand::HoldTimeSetting, 0);
    // Must precede the writes, since Header stops at the payload. The minutes write also relies on
    // its field not lying beyond the operation field.
    page.resize(kHoldOperationOffset + 4, 0);
    WriteU32(page.data(), kHoldMinutesOffset, minutes);
    WriteU32(page.data(), kHoldOperationOffset, static_cast<std::uint32_t>(HoldOperation::Set));
    return page;
}

std::vector<std::uint8_t> BareCommand(std::uint32_t command)
{
    return Header(static_cast<UiCommand>(command), 0);
}

// On false the page must not be sent: its count is still 0 even if earlier items were packed. With
// *next already at the end it succeeds with a count of 0.
bool ItemsCommand(UiCommand command, const std::vector<HeldItem>& items, std::size_t* next,
                  std::vector<std::uint8_t>* page)
{
    *page = Header(command, 0);
    std::uint32_t count = 0;
    while (*next < items.size()) {
        const HeldItem& item = items[*next];
        if (!Packable(item.HeldPath) || !Packable(item.VolumeName)) {
            return false;
        }
        // Two bytes per unit plus two terminators: lengths 10 and 5 take 2 * (10 + 5 + 2) = 34
        // bytes. An item that exactly fills the page is accepted.
        const std::size_t size = 2 * (item.HeldPath.size() + item.VolumeName.size() + 2);
        if (page->size() + size > kSharedPageSize) {
            if (count == 0) {
                return false;  // too long even for an empty page
            }
            // *next still points at this item, so it opens the following page.
            break;
        }
        PutWide(page, item.HeldPath);
        PutWide(page, item.VolumeName);
        ++count;
        ++*next;
    }
    WriteU32(page->data(), kPageCountOffset, count);
    return true;
}

bool IsListingAnswer(const std::uint8_t* page)
{
    const std::uint32_t final = ReadU32(page, kPageFinalOffset);
    return final == 0 || final == 1;
}

bool ParseListingPage(const std::uint8_t* page, ListingPageInfo* info, std::vector<HeldItem>* items,
                      std::string* why)
{
    // The info fields are filled before any check, so they describe a rejected page too.
    info->Count = ReadU32(page, kPageCountOffset);
    const std::uint32_t final = ReadU32(page, kPageFinalOffset);
    info->Final = final == 1;
    info->TailUnit =
        static_cast<std::uint16_t>(page[kPageTailZeroOffset] | page[kPageTailZeroOffset + 1] << 8);
    if (final > 1) {
        *why = "final-page field is " + std::to_string(final) + ", not 0 or 1";
        return false;
    }
    if (info->Count > kMaxEntriesPerPage) {
        *why = "count " + std::to_string(info->Count) + " cannot fit in one page";
        return false;
    }
    // The service writes an entry only while it ends inside this area.
    const std::size_t end = kPagePayloadOffset + kListingLimit;
    std::vector<HeldItem> read;
    std::size_t at = kPagePayloadOffset;
    for (std::uint32_t i = 0; i < info->Count; ++i) {
        if (at + kEntryBaseSize > end) {
            *why = "entry " + std::to_string(i) + " runs past the listing area";
            return false;
        }
        HeldItem item;
        // Eight FF bytes become -1 through the signed cast, which is how a directory is
        // recognised.
        item.Size = static_cast<std::int64_t>(ReadU64(page, at + offsetof(ListingEntryFixed, Size)));
        item.Info[0] = ReadU64(page, at + offsetof(ListingEntryFixed, Info1));
        item.Info[1] = ReadU64(page, at + offsetof(ListingEntryFixed, Info2));
        item.Info[2] = ReadU64(page, at + offsetof(ListingEntryFixed, Info3));
        item.Info[3] = ReadU64(page, at + offsetof(ListingEntryFixed, Info4));
        at += kEntryFormerPathOffset;
        // Each call moves the position past its string, so the order must match the service's
        // WriteEntry: former path, held path, volume.
        if (!ReadPageText(page, end, &at, &item.FormerPath) ||
            !ReadPageText(page, end, &at, &item.HeldPath) ||
            !ReadPageText(page, end, &at, &item.VolumeName)) {
            *why =
                "entry " + std::to_string(i) + " has a path without its terminator inside the listing area";
            return false;
        }
        read.push_back(std::move(item));
    }
    // Appends, so the pages of one listing can accumulate in the same vector.
    items->insert(items->end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

std::wstring FileNameOf(const std::wstring& path)
{
    const auto slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FolderOf(const std::wstring& path)
{
    // "C:\d\a.txt" gives "C:\d". The colon test limits the root case to drives: "ab\c" gives "ab".
    const auto slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        return std::wstring();
    }
    // Keep the "\" of a drive root ("C:\").
    return path.substr(0, slash == 2 && path.size() > 1 && path[1] == L':' ? 3 : slash);
}

std::wstring PredictRestoredPath(const std::wstring& formerPath,
                                 const std::function<bool(const std::wstring&)>& exists)
{
    const std::wstring name = FileNameOf(formerPath);
    // Searching the name alone keeps a dot in a folder from counting. If "C:\d\a.txt" exists, the
    // next candidate is "C:\d\a.txt.txt".
    const auto dot = name.find_last_of(L'.');
    const std::wstring suffix = dot == std::wstring::npos ? std::wstring(L"_KZR") : name.substr(dot);
    std::wstring path = formerPath;
    // The service has no bound; a prediction that needs this many steps is not worth making.
    for (int i = 0; i < 256 && exists(path); ++i) {
        path += suffix;
    }
    // After 256 steps this path may still exist, so the result is not proof of a free name.
    return path;
}

namespace {

bool IsLocalDrivePath(const std::wstring& path)
{
    // The length test comes first to keep the index reads in range; it also rejects a bare "C:\".
    if (path.size() < 4 || path[1] != L':' || path[2] != L'\\' || path.back() == L'\\') {
        return false;
    }
    const wchar_t drive = path[0];
    if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) {
        return false;
    }
    // Starting at 2 skips the drive's own colon, so a colon found here is a second one.
    for (std::size_t i = 2; i < path.size(); ++i) {
        const wchar_t c = path[i];
        if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
            c == L'|' || c == L'/' || (c == L'\\' && path[i - 1] == L'\\')) {
            return false;
        }
    }
    // No "." or ".." component: the path names exactly the place it spells.
    for (std::size_t start = 3; start <= path.size();) {
        std::size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        const std::wstring_view part(path.data() + start, end - start);
        // Compares whole components, so a name such as "a..b" passes.
        if (part == L"." || part == L"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool IsHoldName(std::wstring_view name)
{
    // X stands for a hex digit of either case; other characters must match exactly. The array
    // holds 42 units with its terminator, so a name must have 41.
    static constexpr wchar_t kShape[] = L"KZT{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (name.size() != sizeof kShape / sizeof kShape[0] - 1) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (kShape[i] != L'X') {
            if (c != kShape[i]) {
                return false;
            }
        } else if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsTrustedListedItem(const HeldItem& item)
{
    if (!IsLocalDrivePath(item.FormerPath) || !IsLocalDrivePath(item.HeldPath)) {
        return false;
    }
    // Includes the backslash: for "C:\d\a.txt" it is 5, and both paths must begin with "C:\d\",
    // compared case-sensitively. A held path shorter than that fails the compare, so substr never
    // starts past its end.
    const std::size_t folder = item.FormerPath.rfind(L'\\') + 1;
    if (item.HeldPath.compare(0, folder, item.FormerPath, 0, folder) != 0 ||
        !IsHoldName(std::wstring_view(item.HeldPath).substr(folder))) {
        return false;
    }
    if (item.VolumeName.empty()) {
        // ItemsCommand would refuse an item without a volume name.
        return false;
    }
    for (const wchar_t c : item.VolumeName) {
        if (c < 0x20) {
            return false;
        }
    }
    return true;
}

std::size_t DropUntrustedItems(std::vector<HeldItem>* items)
{
    const std::size_t before = items->size();
    // Bad entries are removed singly, so one of them does not cost the rest of the listing.
    items->erase(std::remove_if(items->begin(), items->end(),
                                [](const HeldItem& item) { return !IsTrustedListedItem(item); }),
                 items->end());
    return before - items->size();
}

}  // namespace restore::ui
