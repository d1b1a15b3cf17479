/*
 * Checks the list logic behind the restore window on made-up items, with no window or service
 * involved. Item builds the entries and MakeRows turns them into rows; FilterRows returns its own
 * result, while SortRows reorders the rows in place, so each sort starts from the order the last
 * one left.
 */
#include "RestoreModel.h"

#include <gtest/gtest.h>

namespace restore::ui {
namespace {

HeldItem Item(const std::wstring& former, const std::wstring& held, std::int64_t size = 1)
{
    HeldItem item;
    item.FormerPath = former;
    item.HeldPath = held;
    item.VolumeName = L"V";
    item.Size = size;
    return item;
}

TEST(RestoreModel, MatchesOriginalOrHeldPathIgnoringCase)
{
    const std::vector<HeldItem> items{Item(L"C:\\A\\a.txt", L"C:\\A\\KZT{1}"),
                                      Item(L"C:\\A\\b.txt", L"C:\\A\\KZT{2}"),
                                      Item(L"C:\\A\\b.txt", L"C:\\A\\KZT{3}")};
    HeldItem found;
    EXPECT_EQ(MatchPath(items, L"c:\\a\\A.TXT", &found), MatchResult::Found);
    EXPECT_EQ(found.HeldPath, L"C:\\A\\KZT{1}");
    EXPECT_EQ(MatchPath(items, L"C:\\A\\KZT{3}", &found), MatchResult::Found);
    EXPECT_EQ(found.FormerPath, L"C:\\A\\b.txt");
    // Two items share this former path, so it cannot choose between them; the held path KZT{3}
    // above is unique and can.
    EXPECT_EQ(MatchPath(items, L"C:\\A\\b.txt", &found), MatchResult::Ambiguous);
    EXPECT_EQ(MatchPath(items, L"C:\\A\\c.txt", &found), MatchResult::NotHeld);
}

TEST(RestoreModel, HoldMinutes)
{
    struct Case {
        const wchar_t* text;
        bool ok;
        std::uint32_t minutes;
    };
    // Blanks around the number are dropped, but a value outside 1 to 30 is refused and not moved
    // to the nearest limit. 99999999999 is larger than 32 bits can hold and must not wrap into a
    // valid value.
    for (const Case& c : {Case{L"1", true, 1}, Case{L" 30 ", true, 30}, Case{L"0", false, 0},
                          Case{L"31", false, 0}, Case{L"", false, 0}, Case{L"5x", false, 0},
                          Case{L"-5", false, 0}, Case{L"99999999999", false, 0}}) {
        std::uint32_t minutes = 0;
        EXPECT_EQ(ParseHoldMinutes(c.text, &minutes), c.ok) << std::wstring(c.text).size();
        if (c.ok) {
            EXPECT_EQ(minutes, c.minutes);
        }
    }
}

TEST(RestoreModel, FilterAndSort)
{
    auto rows = MakeRows({Item(L"C:\\Docs\\report.doc", L"C:\\Docs\\KZT{1}", 300),
                          Item(L"C:\\Music\\song.mp3", L"C:\\Music\\KZT{2}", 20),
                          Item(L"C:\\Docs\\Photos", L"C:\\Docs\\KZT{3}", -1)});
    // The folder is searched as well as the name: DOCS matches the two items in C:\Docs.
    EXPECT_EQ(FilterRows(rows, L"DOCS").size(), 2u);
    EXPECT_EQ(FilterRows(rows, L"song").size(), 1u);
    EXPECT_EQ(FilterRows(rows, L"").size(), 3u);
    EXPECT_TRUE(FilterRows(rows, L"nothing").empty());

    SortRows(&rows, SortColumn::Name, true);
    EXPECT_EQ(rows[0].Name, L"Photos");
    EXPECT_EQ(rows[2].Name, L"song.mp3");
    SortRows(&rows, SortColumn::Size, false);
    EXPECT_EQ(rows[0].Name, L"report.doc");
    // A folder's size is -1, so from largest to smallest the order is 300, 20, -1 and the folder
    // comes last.
    EXPECT_EQ(rows[2].Name, L"Photos");
    SortRows(&rows, SortColumn::Folder, true);
    EXPECT_EQ(rows[2].Folder, L"C:\\Music");
    // Two rows share C:\Docs, so either may be first after the sort; if it is not the folder, a
    // made-up item of size -1 is formatted instead.
    EXPECT_EQ(FormatSize(rows[0].Item.IsDirectory() ? rows[0].Item : Item(L"x", L"y", -1)), L"Folder");
    EXPECT_EQ(FormatSize(Item(L"x", L"y", 2048)), L"2.0 KB");
}

}  // namespace
}  // namespace restore::ui
