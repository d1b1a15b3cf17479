/*
 * Turns the service's listing into rows for display and carries out restore and release requests
 * for both the console and the window. MakeRows adds what display needs to each item, and
 * FilterRows and SortRows then narrow and order the rows. RestoreItems and ReleaseItems send a
 * whole batch and judge each item afterwards from the listing that comes back, restoring also from
 * what is on disk. The functions keep no state between calls.
 */
#include "RestoreModel.h"

#include "win/NoCase.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace restore::ui {

namespace {

// Files and folders both count. A failure to read the attributes, for whatever reason, counts as
// absent.
bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Lower(const std::wstring& text)
{
    std::wstring out = text;
    if (!out.empty()) {
        CharLowerBuffW(&out[0], static_cast<DWORD>(out.size()));
    }
    return out;
}

// Gives a negative, zero or positive result in the user's language, ignoring case and taking digit
// runs as numbers, so "file2" comes before "file10".
int CompareText(const std::wstring& a, const std::wstring& b)
{
    const int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE | SORT_DIGITSASNUMBERS, a.c_str(),
                                 static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()));
    if (r == 0) {
        // SORT_DIGITSASNUMBERS is unknown before Windows 7.
        return _wcsicmp(a.c_str(), b.c_str());
    }
    // CompareStringW returns 1, 2 or 3, and CSTR_EQUAL is 2, so this gives -1, 0 or 1. Its 0 means
    // failure and was handled above.
    return r - CSTR_EQUAL;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return kzwin::EqualsNoCase(a, b);
}

}  // namespace

std::vector<HeldRow> MakeRows(const std::vector<HeldItem>& items)
{
    std::vector<HeldRow> rows;
    rows.reserve(items.size());
    for (const HeldItem& item : items) {
        HeldRow row;
        row.Item = item;
        row.Name = FileNameOf(item.FormerPath);
        row.Folder = FolderOf(item.FormerPath);
        WIN32_FILE_ATTRIBUTE_DATA data;
        // The time is read from the held copy on disk. If that fails the row is kept, with
        // HasModified left unset, so the file still shows up in the list.
        if (GetFileAttributesExW(item.HeldPath.c_str(), GetFileExInfoStandard, &data)) {
            row.HasModified = true;
            // Joins the two halves into one number that sorts in time order. The cast must come
            // before the shift, because shifting a 32-bit value by 32 is undefined.
            row.Modified = static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                           data.ftLastWriteTime.dwLowDateTime;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Keeps a row when the text occurs anywhere in its name or folder, ignoring case. Row order is
// unchanged, and empty text keeps everything.
std::vector<HeldRow> FilterRows(const std::vector<HeldRow>& rows, const std::wstring& text)
{
    if (text.empty()) {
        return rows;
    }
    const std::wstring needle = Lower(text);
    std::vector<HeldRow> out;
    for (const HeldRow& row : rows) {
        if (Lower(row.Name).find(needle) != std::wstring::npos ||
            Lower(row.Folder).find(needle) != std::wstring::npos) {
            out.push_back(row);
        }
    }
    return out;
}

void SortRows(std::vector<HeldRow>* rows, SortColumn column, bool ascending)
{
    auto less = [column](const HeldRow& a, const HeldRow& b) {
        int r = 0;
        switch (column) {
            case SortColumn::Name:
                r = CompareText(a.Name, b.Name);
                break;
            case SortColumn::Folder:
                r = CompareText(a.Folder, b.Folder);
                break;
            case SortColumn::Size:
                // Uses the raw size, so entries with -1 come before empty files when ascending.
                r = a.Item.Size < b.Item.Size ? -1 : a.Item.Size > b.Item.Size ? 1 : 0;
                break;
            case SortColumn::Modified:
                // Rows without a time come before rows with one when ascending, so the meaningless
                // Modified value of the former never competes with real times.
                r = a.HasModified != b.HasModified ? (a.HasModified ? 1 : -1)
                    : a.Modified < b.Modified      ? -1
                    : a.Modified > b.Modified      ? 1
                                                   : 0;
                break;
        }
        // Ties fall back to the original path, which gives rows of equal size or folder a steady
        // order.
        if (r == 0) {
            r = CompareText(a.Item.FormerPath, b.Item.FormerPath);
        }
        return r < 0;
    };
    // Descending order is made by reversing the finished result. Negating the comparison instead
    // would make equal rows each "less" than the other, which std::stable_sort does not allow.
    std::stable_sort(rows->begin(), rows->end(), less);
    if (!ascending) {
        std::reverse(rows->begin(), rows->end());
    }
}

std::wstring FormatSize(const HeldItem& item)
{
    if (item.IsDirectory()) {
        return L"Folder";
    }
    // An unknown size of something that is not a folder shows as blank.
    if (item.Size < 0) {
        return L"";
    }
    static const wchar_t* const units[] = {L"bytes", L"KB", L"MB", L"GB", L"TB"};
    if (item.Size < 1024) {
        return std::to_wstring(item.Size) + (item.Size == 1 ? L" byte" : L" bytes");
    }
    double value = static_cast<double>(item.Size);
    int unit = 0;
    // Divides until the value is below 1024 or the unit is TB. 1536 becomes 1.5 and prints "1.5
    // KB"; 15360 becomes 15 and prints "15 KB", since the decimal is only shown below 10.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    wchar_t text[32];
    std::swprintf(text, 32, value < 10 ? L"%.1f %ls" : L"%.0f %ls", value, units[unit]);
    return text;
}

// The iso form has a fixed layout for scripts, with "-" for an unknown time so that the column is
// not empty. The other form follows the user's regional settings.
std::wstring FormatModified(const HeldRow& row, bool iso)
{
    if (!row.HasModified) {
        return iso ? L"-" : L"";
    }
    FILETIME utc{static_cast<DWORD>(row.Modified), static_cast<DWORD>(row.Modified >> 32)};
    SYSTEMTIME st, local;
    // This conversion applies the daylight saving rule of the file's own date, not the one in
    // force today.
    if (!FileTimeToSystemTime(&utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) {
        return iso ? L"-" : L"";
    }
    if (iso) {
        wchar_t text[32];
        std::swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay,
                      local.wHour, local.wMinute, local.wSecond);
        return text;
    }
    wchar_t date[64] = L"", time[64] = L"";
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, date, 64);
    GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &local, nullptr, time, 64);
    return std::wstring(date) + L" " + time;
}

// Accepts blanks around plain digits, so " 15 " gives 15, while "-5" and "1.5" are refused. On
// failure the output value is left untouched.
bool ParseHoldMinutes(const std::wstring& text, std::uint32_t* minutes)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::iswspace(text[begin])) {
        ++begin;
    }
    while (end > begin && std::iswspace(text[end - 1])) {
        --end;
    }
    // At most four characters can follow, so the sum below cannot exceed 9999 and cannot overflow.
    if (begin == end || end - begin > 4) {
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < L'0' || text[i] > L'9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(text[i] - L'0');
    }
    if (value < kMinHoldMinutes || value > kMaxHoldMinutes) {
        return false;
    }
    *minutes = value;
    return true;
}

// Held paths are tried first in a pass of their own, so naming a held copy settles the matter even
// when several entries share an original path. For Ambiguous the output holds the last match and
// must not be used as the answer.
MatchResult MatchPath(const std::vector<HeldItem>& items, const std::wstring& path, HeldItem* found)
{
    for (const HeldItem& item : items) {
        if (SamePath(item.HeldPath, path)) {
            *found = item;
            return MatchResult::Found;
        }
    }
    int matches = 0;
    for (const HeldItem& item : items) {
        if (SamePath(item.FormerPath, path)) {
            *found = item;
            ++matches;
        }
    }
    return matches == 0 ? MatchResult::NotHeld : matches == 1 ? MatchResult::Found : MatchResult::Ambiguous;
}

UiStatus RestoreItems(UiClient& client, const std::vector<HeldItem>& items, ActionReport* report)
{
    *report = ActionReport{};
    // The service puts each file back under the first free name; work the names out first,
    // in order, counting the names earlier items of this request will take.
    std::vector<std::wstring> taken;
    std::vector<std::wstring> predicted;
    for (const HeldItem& item : items) {
        // An earlier item's name is not on disk yet, so it has to be remembered here. Otherwise
        // two held copies of the same original path would be given the same predicted name.
        const auto exists = [&taken](const std::wstring& p) {
            for (const auto& t : taken) {
                if (SamePath(t, p)) {
                    return true;
                }
            }
            return Exists(p);
        };
        predicted.push_back(PredictRestoredPath(item.FormerPath, exists));
        taken.push_back(predicted.back());
    }
    ItemsOutcome outcome;
    // The names must be predicted before this call, because afterwards the restored files
    // themselves occupy them.
    UiStatus status = client.Restore(items, &outcome);
    if (!status) {
        return status;
    }
    report->ListingAfter = outcome.ListingAfter;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const HeldItem& item = items[i];
        const bool stillListed =
            std::any_of(outcome.StillHeld.begin(), outcome.StillHeld.end(), [&](const HeldItem& h) {
                return h.HeldPath == item.HeldPath && h.VolumeName == item.VolumeName;
            });
        // The order of these checks matters. The service's listing decides first, then the held
        // copy still being on disk, and only then does a file at the predicted path count as proof
        // of success.
        if (stillListed) {
            report->Failed.push_back({item, L"the service still holds it"});
        } else if (Exists(item.HeldPath)) {
            report->Failed.push_back(
                {item, L"it could not be renamed back; the held copy is still at " + item.HeldPath});
        } else if (Exists(predicted[i])) {
            report->Restored.push_back({item, predicted[i]});
        } else {
            // Gone from its held place but not where it should be back: most likely its hold
            // time ran out before the request. Claim nothing.
            report->Failed.push_back({item, L"it is no longer held and is not back as " + predicted[i] +
                                                L" (its hold time may have run out); look in " +
                                                FolderOf(item.FormerPath)});
        }
    }
    return status;
}

// Leaving the listing is enough to count as released. The disk is not checked, because the
// deletion itself follows later.
UiStatus ReleaseItems(UiClient& client, const std::vector<HeldItem>& items, ActionReport* report)
{
    *report = ActionReport{};
    ItemsOutcome outcome;
    UiStatus status = client.Release(items, &outcome);
    if (!status) {
        return status;
    }
    report->ListingAfter = outcome.ListingAfter;
    for (const HeldItem& item : items) {
        const bool stillListed =
            std::any_of(outcome.StillHeld.begin(), outcome.StillHeld.end(), [&](const HeldItem& h) {
                return h.HeldPath == item.HeldPath && h.VolumeName == item.VolumeName;
            });
        if (stillListed) {
            report->Failed.push_back({item, L"the service still holds it"});
        } else {
            report->Released.push_back(item);
        }
    }
    return status;
}

}  // namespace restore::ui
