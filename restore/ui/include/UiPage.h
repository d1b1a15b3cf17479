// The user interface's side of the shared page "Global\KZShareBuffForUI": builds the command
// pages and reads the service's answers. Platform-free; the page is outside input to this
// program (the service, or anything that created the page first, writes it), so every read is
// bounded by the page and a page that does not follow the layout is reported, never trusted.
#pragma once

#include "SharedPage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace restore::ui {

// One held file or directory as a listing page describes it.
struct HeldItem {
    std::int64_t Size = 0;  // -1 for a directory
    // Values the driver sent with the deletion; carried, never interpreted.
    std::uint64_t Info[4] = {0, 0, 0, 0};
    std::wstring FormerPath;
    std::wstring HeldPath;
    std::wstring VolumeName;

    bool IsDirectory() const { return Size == -1; }
};

// What one listing page said, besides its entries.
struct ListingPageInfo {
    std::uint32_t Count = 0;
    bool Final = false;
    std::uint16_t TailUnit = 0;  // the UTF-16 unit at offset 4094
};

// Written by the UI into the final-page field of a command page. The service writes only 0 or
// 1 there in a listing answer, so a page still holding this value has not been answered yet.
constexpr std::uint32_t kUnansweredMark = 0x4B5A5549;  // "IUZK"

// The most entries a page can hold: every entry takes at least kEntryBaseSize bytes.
constexpr std::uint32_t kMaxEntriesPerPage = kListingLimit / kEntryBaseSize;

std::uint32_t ReadU32(const std::uint8_t* page, std::size_t offset);
void WriteU32(std::uint8_t* page, std::size_t offset, std::uint32_t value);

// A command page: header (command, count, final field set to kUnansweredMark) and payload.
std::vector<std::uint8_t> ListCommand();
std::vector<std::uint8_t> HoldGetCommand();
std::vector<std::uint8_t> HoldSetCommand(std::uint32_t minutes);
std::vector<std::uint8_t> BareCommand(std::uint32_t command);

// Packs items of command 1 or 2 (held path, then volume name, each terminated) from
// items[*next] on, as many as fit in one page, and advances *next past them. An item that
// cannot fit even in an empty page, or that has an empty path or volume or holds a zero
// character, makes it return false and leaves *next on it.
bool ItemsCommand(UiCommand command, const std::vector<HeldItem>& items, std::size_t* next,
                  std::vector<std::uint8_t>* page);

// True when the page holds a listing answer (final field 0 or 1), not the unanswered command.
bool IsListingAnswer(const std::uint8_t* page);

// Reads one listing page (kSharedPageSize bytes). False, with the reason in *why, when the
// page does not follow the layout: a final field other than 0 or 1, a count that cannot fit,
// an entry that runs past the listing area or a string without its terminator. Entries read
// before the fault are not appended.
bool ParseListingPage(const std::uint8_t* page, ListingPageInfo* info, std::vector<HeldItem>* items,
                      std::string* why);

// Whether a listed item may be acted on: its former and held paths are local drive-letter paths
// ("C:\..."), with no "\\" anywhere (so no "\\host\share", "\\?\" or "\\.\" forms), no "." or
// ".." component, no ":" but the drive's (no stream), no control or wildcard character; the held
// path is a hold name ("KZT{GUID}") in the former path's folder, as the service names held
// copies; the volume name has no control character. Anything else could make a file function
// reach another host or another object, and is skipped before any file function sees it.
bool IsTrustedListedItem(const HeldItem& item);

// Keeps the items IsTrustedListedItem accepts, in order; returns how many it dropped.
std::size_t DropUntrustedItems(std::vector<HeldItem>* items);

// The name under which the service puts a restored object back: the former path, or, while
// something exists there, that path with the last component's extension (from its last ".",
// or "_KZR" when it has none) appended again and again.
std::wstring PredictRestoredPath(const std::wstring& formerPath,
                                 const std::function<bool(const std::wstring&)>& exists);

// Last component of a path (after the last "\"), and the folder before it (without the "\").
std::wstring FileNameOf(const std::wstring& path);
std::wstring FolderOf(const std::wstring& path);

}  // namespace restore::ui
