/*
 * Checks that HeldText gives the same answers as std::wstring even when it stores one byte per
 * character, and that copied and moved tables stay independent. The ordering test sets every pair
 * from a list against the result std::wstring gives; the loading test follows a substring past the
 * life of its source; the table test copies, clears and moves tables and then reads what each
 * still holds.
 */
#include "FakeStore.h"
#include "HeldText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace restore;

namespace {

// std::wstring::compare promises only the sign of its result, so both sides are reduced to -1, 0
// or 1 before they are matched.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

// A text as loading makes it: one byte per character inside a shared block.
HeldText Loaded(const std::string& bytes)
{
    // The text begins at offset 2 and ends two bytes before the end, so a HeldText that took the
    // whole block for its text would fail.
    TextBlock block = TextBlock::Allocate(bytes.size() + 4);
    std::copy(bytes.begin(), bytes.end(), block.data() + 2);
    return HeldText(block, std::string_view(block.data() + 2, bytes.size()));
}

}  // namespace

TEST(HeldText, OrdersAndComparesLikeWideStringsWhateverTheStorage)
{
    // One byte per unit (including U+0080..U+00FF), wide units, prefixes and the empty text.
    const std::vector<std::wstring> texts = {
        L"",
        L"a",
        L"ab",
        L"abc",
        L"abd",
        L"B",
        L"\u00e9t\u00e9",
        L"\u00e9",
        L"\u0100",
        L"\u0100x",
        L"a\u4e2d",
        L"a\u00ff",
        L"\\Device\\HarddiskVolume1\\x",
        L"\\Device\\HarddiskVolume10\\x",
        std::wstring(40, L'q') + L"\u00fe",
        std::wstring(40, L'q') + L"\u00ff",
        std::wstring(41, L'q'),
    };
    for (const auto& a : texts) {
        const HeldText ta(a);
        // U+0100 and U+4E2D are the only units in the list above U+00FF; a text with neither must
        // be stored narrow.
        EXPECT_EQ(ta.IsNarrow(), a.find_first_of(L"\u0100\u4e2d") == std::wstring::npos);
        EXPECT_EQ(ta.str(), a);
        EXPECT_EQ(ta.size(), a.size());
        for (const auto& b : texts) {
            const HeldText tb(b);
            const int expected = Sign(a.compare(b));
            EXPECT_EQ(Sign(ta.compare(tb)), expected) << std::string(a.begin(), a.end());
            EXPECT_EQ(Sign(ta.compare(b)), expected);
            EXPECT_EQ(HeldTextLess()(ta, tb), a < b);
            EXPECT_EQ(HeldTextLess()(std::wstring_view(a), tb), a < b);
            EXPECT_EQ(ta == tb, a == b);
            EXPECT_EQ(ta != b, a != b);
        }
    }
}

TEST(HeldText, LoadedTextsShareTheirBlockAndOutliveTheLoader)
{
    HeldText kept;
    {
        const HeldText whole = Loaded("C:\\Dir\\KZT{X}");
        kept = whole.substr(7);
        EXPECT_TRUE(whole.StartsWith(L"C:\\Dir"));
        EXPECT_FALSE(whole.StartsWith(L"C:\\Dir\\KZT{X}+"));
        EXPECT_EQ(whole.rfind(L'\\'), 6u);
        // A start past the 13 characters gives an empty text, where std::wstring::substr would
        // throw.
        EXPECT_EQ(whole.substr(99).size(), 0u);
    }
    EXPECT_EQ(kept, L"KZT{X}");
    EXPECT_EQ(kept + L".txt", L"KZT{X}.txt");
    EXPECT_EQ(L"D:\\" + kept, L"D:\\KZT{X}");
    HeldText assigned = kept;
    assigned = std::wstring(L"\u4e2d\u6587");
    EXPECT_FALSE(assigned.IsNarrow());
    EXPECT_EQ(assigned.back(), L'\u6587');
    EXPECT_EQ(kept, L"KZT{X}");
}

TEST(HeldTable, CopiesAndMovedFromTablesKeepWorking)
{
    HeldFileTable table;
    for (int i = 0; i < 300; ++i) {
        test::Insert(table,
                     test::MakeRecord(L"C:\\D" + std::to_wstring(i % 7), L"f" + std::to_wstring(i), i));
    }
    // The source is cleared and refilled next, so the copy must own its records.
    HeldFileTable copy = table;
    table.clear();
    for (int i = 0; i < 100; ++i) {
        test::Insert(table, test::MakeRecord(L"C:\\E", L"g" + std::to_wstring(i), i));
    }
    ASSERT_EQ(copy.size(), 300u);
    for (const auto& [key, record] : copy) {
        EXPECT_EQ(key, HeldKey(record));
        EXPECT_TRUE(record.FormerPath.StartsWith(L"C:\\D"));
    }
    HeldFileTable moved = std::move(copy);
    test::Insert(copy, test::MakeRecord(L"C:\\F", L"h", 1));  // NOLINT: a moved-from table stays usable
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(moved.size(), 300u);
    EXPECT_EQ(table.size(), 100u);
    EXPECT_EQ(table.erase(HeldKey(table.begin()->second)), 1u);
    // The table now holds only C:\E records, so a key made from a C:\D record must miss.
    EXPECT_EQ(table.count(HeldKey(moved.begin()->second)), 0u);
    EXPECT_THROW(table.at(L"missing"), std::out_of_range);
}
