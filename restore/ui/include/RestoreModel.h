// What KZFileRestore shows and does, shared by its window and its console forms: the rows of
// held files with the held copy's last-modified time, filtering, sorting, matching paths typed
// by a person, and restore and release with a report of where each file went.
#pragma once

#include "UiClient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace restore::ui {

// The hold time's range, kMinHoldMinutes to kMaxHoldMinutes, is the service's (SharedPage.h).
using restore::kMaxHoldMinutes;
using restore::kMinHoldMinutes;

struct HeldRow {
    HeldItem Item;
    std::wstring Name;    // last component of the former path
    std::wstring Folder;  // the former path's folder
    bool HasModified = false;
    std::uint64_t Modified = 0;  // the held copy's last write time, FILETIME units (UTC)
};

enum class SortColumn { Name = 0, Folder = 1, Size = 2, Modified = 3 };

std::vector<HeldRow> MakeRows(const std::vector<HeldItem>& items);
// Rows whose name or folder contains the text, ignoring case; all rows for an empty text.
std::vector<HeldRow> FilterRows(const std::vector<HeldRow>& rows, const std::wstring& text);
void SortRows(std::vector<HeldRow>* rows, SortColumn column, bool ascending);

std::wstring FormatSize(const HeldItem& item);
// Local time in the user's short date and time format, or ISO form ("2026-12-16 16:05:07").
std::wstring FormatModified(const HeldRow& row, bool iso);

// Parses a hold time typed by a person; false unless it is a whole number in range.
bool ParseHoldMinutes(const std::wstring& text, std::uint32_t* minutes);

// Finds the held item a person means by a path: its original path or its held copy's path,
// ignoring case. Several items with the same original path make it ambiguous.
enum class MatchResult { Found, NotHeld, Ambiguous };
MatchResult MatchPath(const std::vector<HeldItem>& items, const std::wstring& path, HeldItem* found);

struct RestoredFile {
    HeldItem Item;
    std::wstring Where;  // the path it is back under
};

struct ActionReport {
    std::vector<RestoredFile> Restored;
    std::vector<HeldItem> Released;
    // Not done, with the reason for the person.
    std::vector<std::pair<HeldItem, std::wstring>> Failed;
    std::vector<HeldItem> ListingAfter;
};

[[nodiscard]] UiStatus RestoreItems(UiClient& client, const std::vector<HeldItem>& items,
                                    ActionReport* report);
[[nodiscard]] UiStatus ReleaseItems(UiClient& client, const std::vector<HeldItem>& items,
                                    ActionReport* report);

}  // namespace restore::ui
