/*
 * Checks the text format of the database in memory, without touching a file. The first line holds
 * the hold time in minutes, and each record follows as nine lines: volume, former path, held path,
 * expiry, size and four more numbers. Group builds such text, sound or broken, for the
 * parameterised tests, which pass it to ParseDatabase and compare the table or the reported
 * damage. The save tests go the other way, from a table through FormatDatabase and back through
 * ParseDatabase. The last tests cover where the file lies and when a new save is due; no test
 * depends on another.
 */
#include "Database.h"
#include "FakeStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restore {
namespace {

// Keeps the low byte of each character, which is lossless only up to U+00FF. That matches the
// file's one byte per character: U+00E9 becomes the byte E9.
std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) s.push_back(static_cast<char>(c));
    return s;
}

// The same number gives the same name, so two groups in one folder with equal n describe the same
// held file and collide on their key.
std::string HeldName(int n)
{
    return "KZT" + Narrow(test::Guid(n));
}

// One 9-line group for C:\D\<name> held as C:\D\KZT{n}; numbers given as text.
std::string Group(const std::string& former, int n, const std::string& expiry = "100",
                  const std::string& size = "5", const std::string& eol = "\r\n")
{
    // The held path must share the former path's folder, or the record would be refused for that
    // instead of for what the case is about: C:\D\a gives C:\D\. An empty former path has no
    // folder, so a fixed one stands in.
    const std::string dir = former.empty() ? "C:\\D\\" : former.substr(0, former.rfind('\\') + 1);
    return "\\Device\\HarddiskVolume2" + eol + former + eol + dir + HeldName(n) + eol + expiry + eol + size +
           eol + "1" + eol + "2" + eol + "3" + eol + "4" + eol;
}

struct LoadCase {
    const char* name;
    std::string bytes;
    // No value when the first line is missing or is not a number that fits 32 bits. 4294967296 is
    // one too many, and -1 is refused as well.
    std::optional<std::uint32_t> minutes;
    std::vector<std::string> formerPaths;  // in table order
    std::vector<std::int64_t> sizes;       // same order
    std::vector<std::int64_t> expiries;    // same order
    // Counts only the rejections that are logged. A group with an empty former path or with a key
    // already in the table is dropped too, but those cases expect 0 here.
    std::size_t skipped;                   // logged rejections
};

class Load : public ::testing::TestWithParam<LoadCase> {};

// Each case is parsed into an empty table, and the paths, sizes and expiries are compared as whole
// lists, so an additional, missing or misplaced record fails. A bad first line costs only the hold
// time: after "abc" the record below it is still loaded.
TEST_P(Load, ReadsWhatTheFileHolds)
{
    const LoadCase& c = GetParam();
    HeldFileTable table;
    const DatabaseLoadResult result = ParseDatabase(c.bytes, table);
    EXPECT_EQ(result.HoldMinutes, c.minutes);
    // In truncated_group the text ends after two of nine lines, before any held path, and counts
    // as one rejection. A group with an overlong line counts as one too, and the group after it is
    // still read from its proper start.
    EXPECT_EQ(result.Skipped.size(), c.skipped);
    std::vector<std::string> formers;
    std::vector<std::int64_t> sizes, expiries;
    for (const auto& [key, r] : table) {
        // The key must be the one HeldKey derives from the record, since later lookups go by it.
        EXPECT_EQ(key, HeldKey(r));
        // The file has no line for the state; whatever is loaded counts as held.
        EXPECT_EQ(r.State, RecordState::Held);
        formers.push_back(Narrow(r.FormerPath));
        // A number line that cannot be read keeps the previous group's value: in
        // number_carries_over the second group has an empty size and "oops" as expiry and gets 7
        // and 100 from the first. With no group before it, the value is 0.
        sizes.push_back(r.Size);
        expiries.push_back(r.ExpiryTime);
    }
    EXPECT_EQ(formers, c.formerPaths);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(expiries, c.expiries);
}

// Longer than any path Windows has: only damage makes a line this long.
const std::string kLong(32768, 'x');

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, Load, ::testing::Values(
    LoadCase{"empty", "", std::nullopt, {}, {}, {}, 0},
    LoadCase{"only_minutes", "5", 5u, {}, {}, {}, 0},
    LoadCase{"minutes_crlf", "30\r\n", 30u, {}, {}, {}, 0},
    LoadCase{"minutes_not_a_number", "abc\r\n" + Group("C:\\D\\a", 1), std::nullopt, {"C:\\D\\a"}, {5}, {100}, 0},
    LoadCase{"minutes_negative", "-1\r\n", std::nullopt, {}, {}, {}, 0},
    LoadCase{"minutes_too_big", "4294967296\r\n", std::nullopt, {}, {}, {}, 0},
    LoadCase{"one_record", "2\r\n" + Group("C:\\D\\a", 1), 2u, {"C:\\D\\a"}, {5}, {100}, 0},
    LoadCase{"lf_only", "2\n" + Group("C:\\D\\a", 1, "100", "5", "\n"), 2u, {"C:\\D\\a"}, {5}, {100}, 0},
    LoadCase{"directory_size", "1\r\n" + Group("C:\\D\\dir", 1, "100", "-1"), 1u, {"C:\\D\\dir"}, {-1}, {100}, 0},
    LoadCase{"negative_expiry", "1\r\n" + Group("C:\\D\\a", 1, "-20"), 1u, {"C:\\D\\a"}, {5}, {-20}, 0},
    LoadCase{"empty_former_skipped",
             "1\r\n" + Group("", 1) + Group("C:\\D\\b", 2), 1u, {"C:\\D\\b"}, {5}, {100}, 0},
    LoadCase{"duplicate_keeps_first",
             "1\r\n" + Group("C:\\D\\first", 1, "111") + Group("C:\\D\\second", 1, "222"), 1u,
             {"C:\\D\\first"}, {5}, {111}, 0},
    LoadCase{"number_carries_over",
             "1\r\n" + Group("C:\\D\\a", 1, "100", "7") + Group("C:\\D\\b", 2, "oops", ""), 1u,
             {"C:\\D\\a", "C:\\D\\b"}, {7, 7}, {100, 100}, 0},
    LoadCase{"first_group_number_bad_is_zero", "1\r\n" + Group("C:\\D\\a", 1, "12x", "+3"), 1u,
             {"C:\\D\\a"}, {0}, {0}, 0},
    LoadCase{"truncated_group", "1\r\n" + Group("C:\\D\\a", 1) + "\\Device\\HarddiskVolume2\r\nC:\\D\\b\r\n", 1u,
             {"C:\\D\\a"}, {5}, {100}, 1},
    LoadCase{"tampered_held_path",
             "1\r\n\\Device\\HarddiskVolume2\r\nC:\\D\\a\r\nC:\\Windows\\System32\\config\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n" +
                 Group("C:\\D\\b", 2), 1u, {"C:\\D\\b"}, {5}, {100}, 1},
    LoadCase{"long_line_skips_its_group_only",
             "1\r\n" + Group("C:\\D\\a", 1) + Group("C:\\D\\" + kLong, 2) + Group("C:\\D\\c", 3), 1u,
             {"C:\\D\\a", "C:\\D\\c"}, {5, 5}, {100, 100}, 1},
    LoadCase{"long_first_line", kLong + "\r\n" + Group("C:\\D\\a", 1), std::nullopt, {"C:\\D\\a"}, {5}, {100}, 0},
    LoadCase{"latin1_bytes", "1\r\n" + Group("C:\\D\\\xE9t\xE9", 1), 1u, {"C:\\D\\\xE9t\xE9"}, {5}, {100}, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct CleanCase {
    const char* name;
    std::string bytes;
    // True when ParseDatabase must report no damage. This is stricter than having no logged
    // rejections: a repeated key or a bad number is not counted as skipped, yet makes the file
    // unclean.
    bool clean;
};

class Cleanly : public ::testing::TestWithParam<CleanCase> {};

// Clean: line 1 a number (or nothing at all), every line ended, every group whole, nothing
// skipped. Anything else is kept aside before a save could replace it.
TEST_P(Cleanly, TellsWhetherEveryRecordWasReadWhole)
{
    HeldFileTable table;
    const DatabaseLoadResult result = ParseDatabase(GetParam().bytes, table);
    // Damage is wide text, so it is copied character by character into a narrow string for the
    // failure message.
    EXPECT_EQ(result.Damage.empty(), GetParam().clean)
        << std::string(result.Damage.begin(), result.Damage.end());
}

const std::string kTwo = "1\r\n" + Group("C:\\D\\a", 1) + Group("C:\\D\\b", 2);

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, Cleanly, ::testing::Values(
    CleanCase{"empty", "", true},
    CleanCase{"only_minutes_without_line_end", "5", true},
    CleanCase{"two_records", kTwo, true},
    CleanCase{"path_past_2047", "1\r\n" + Group("C:\\D\\" + std::string(3000, 'p'), 1), true},
    CleanCase{"zeroed", std::string(kTwo.size(), '\0'), false},
    CleanCase{"truncated_in_a_line", kTwo.substr(0, kTwo.size() - 5), false},
    CleanCase{"truncated_at_a_line_end", kTwo.substr(0, kTwo.rfind("3\r\n") + 3), false},
    CleanCase{"minutes_not_a_number", "abc\r\n" + Group("C:\\D\\a", 1), false},
    CleanCase{"number_line_damaged", "1\r\n" + Group("C:\\D\\a", 1, "1x0"), false},
    CleanCase{"empty_former", "1\r\n" + Group("", 1), false},
    CleanCase{"same_key_twice", "1\r\n" + Group("C:\\D\\a", 1) + Group("C:\\D\\b", 1), false},
    CleanCase{"wrong_shape", "1\r\n\\Device\\HarddiskVolume2\r\nC:\\D\\a\r\nC:\\Windows\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n", false},
    CleanCase{"line_too_long", "1\r\n" + Group("C:\\D\\" + kLong, 1), false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A path that grew past 2047 characters (a directory above it renamed) is saved and read back;
// one past the longest Windows path cannot be read back, so it is not written.
TEST(Save, WhatASaveWritesTheNextLoadReads)
{
    HeldFileTable table;
    const std::wstring deep = L"C:\\" + std::wstring(2100, L'd');
    test::Insert(table, test::MakeRecord(deep, L"report.txt", 1));
    // The folder alone is already longer than kMaxDatabaseLine, so this record must be counted as
    // omitted and not written.
    test::Insert(table, test::MakeRecord(L"C:\\" + std::wstring(kMaxDatabaseLine, L'e'), L"x", 2));
    test::Insert(table, test::MakeRecord(L"C:\\D", L"short.txt", 3));
    const DatabaseText text = FormatDatabase(3, table);
    EXPECT_EQ(text.Written, 2u);
    EXPECT_EQ(text.Omitted, 1u);
    HeldFileTable loaded;
    const DatabaseLoadResult result = ParseDatabase(text.Bytes, loaded);
    // Leaving a record out must not leave a gap: the text reads back as undamaged.
    EXPECT_TRUE(result.Damage.empty());
    EXPECT_EQ(result.Loaded, 2u);
    ASSERT_EQ(loaded.size(), 2u);
    // The table is sorted by key, and the deep folder comes after C:\D, so its record is the last
    // one.
    EXPECT_EQ(loaded.rbegin()->second.FormerPath, deep + L"\\report.txt");
}

TEST(Numbers, ParseUnsignedWithTwosComplementMinus)
{
    EXPECT_EQ(ParseDatabaseNumber(L"0"), 0u);
    // A minus sign negates modulo 2^64. Signed fields rely on this: a size of -1 is parsed as
    // UINT64_MAX and becomes -1 again when converted to a signed number.
    EXPECT_EQ(ParseDatabaseNumber(L"-1"), UINT64_MAX);
    EXPECT_EQ(ParseDatabaseNumber(L"18446744073709551615"), UINT64_MAX);
    // One above the largest value. The first 19 digits still fit when multiplied by ten, giving
    // 18446744073709551610, and only adding the final 6 overflows.
    EXPECT_EQ(ParseDatabaseNumber(L"18446744073709551616"), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L""), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L"-"), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L" 1"), std::nullopt);
    // Leading zeros never overflow; digits are checked in long lines too.
    EXPECT_EQ(ParseDatabaseNumber(L"0000000000000000000000000007"), 7u);
    // Only the digits after the leading zeros count towards the limit, so 24 characters can still
    // hold the largest value.
    EXPECT_EQ(ParseDatabaseNumber(L"000018446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ParseDatabaseNumber(L"-00000000000042"), 0 - std::uint64_t{42});
    EXPECT_EQ(ParseDatabaseNumber(L"00000000000"), 0u);
    // Here the multiplication itself overflows: the first 19 digits end in 2, one more than the
    // largest value allows.
    EXPECT_EQ(ParseDatabaseNumber(L"18446744073709551620"), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L"99999999999999999999"), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L"100000000000000000000"), std::nullopt);
    EXPECT_EQ(ParseDatabaseNumber(L"1234567890x"), std::nullopt);
    // The slash comes directly before 0 in the character set, so a digit check with a slack lower
    // bound would let it through.
    EXPECT_EQ(ParseDatabaseNumber(L"12345678901234567/9"), std::nullopt);
}

TEST(Numbers, WrittenInDecimalAndReadBackAcrossTheRange)
{
    // The values lie around changes in the number of digits, around the 32-bit limit and at both
    // ends of the range. Those with long runs of zeros show whether inner zeros are kept when a
    // number is written.
    const std::uint64_t values[] = {0,          9,          999999999,           1000000000,
                                    1000000001, 4294967296, 1000000000000000000, 10000000000000000000u,
                                    INT64_MAX,  UINT64_MAX};
    for (const std::uint64_t v : values) {
        HeldFileTable table;
        HeldFileRecord r = test::MakeRecord(L"C:\\A", L"a", 1);
        r.Info1 = v;
        // Values above INT64_MAX turn negative here: 10000000000000000000 becomes
        // -8446744073709551616, and UINT64_MAX becomes -1.
        r.ExpiryTime = static_cast<std::int64_t>(v);
        test::Insert(table, r);
        const std::string bytes = FormatDatabase(1, table).Bytes;
        // The expiry is written signed and Info1 unsigned, so UINT64_MAX must appear as -1 on one
        // line and as 18446744073709551615 on the other.
        const std::string expiry = static_cast<std::int64_t>(v) < 0
                                       ? std::to_string(static_cast<std::int64_t>(v))
                                       : std::to_string(v);
        EXPECT_NE(bytes.find("\r\n" + expiry + "\r\n"), std::string::npos) << v;
        // The 2 that follows is the record's next number; including it ties the match to the Info1
        // line and not to an equal number elsewhere.
        EXPECT_NE(bytes.find("\r\n" + std::to_string(v) + "\r\n2\r\n"), std::string::npos) << v;
        HeldFileTable back;
        ParseDatabase(bytes, back);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back.begin()->second.Info1, v);
        EXPECT_EQ(back.begin()->second.ExpiryTime, static_cast<std::int64_t>(v));
    }
}

TEST(Save, WritesHeldRecordsInTableOrderAndReadsBackTheSame)
{
    HeldFileTable table;
    // Inserted first although its folder sorts last, so the expected text shows that the output
    // follows the table's order and not the order of insertion.
    HeldFileRecord dir = test::MakeRecord(L"C:\\Z", L"folder", 3, -5);
    dir.Size = -1;
    dir.Info4 = UINT64_MAX;
    test::Insert(table, dir);
    test::Insert(table, test::MakeRecord(L"C:\\A", L"b.txt", 2, 1700000000));
    HeldFileRecord released = test::MakeRecord(L"C:\\A", L"gone.txt", 9);
    // A released record is passed over without being counted: below, Written is 2 and Omitted
    // stays 0.
    released.State = RecordState::Released;
    test::Insert(table, released);

    const DatabaseText text = FormatDatabase(30, table);
    EXPECT_EQ(text.Written, 2u);
    EXPECT_EQ(text.Omitted, 0u);
    const std::string expected = "30\r\n\\Device\\HarddiskVolume2\r\nC:\\A\\b.txt\r\nC:\\A\\" + HeldName(2) +
                                 "\r\n1700000000\r\n12\r\n1\r\n2\r\n3\r\n4\r\n"
                                 "\\Device\\HarddiskVolume2\r\nC:\\Z\\folder\r\nC:\\Z\\" +
                                 HeldName(3) + "\r\n-5\r\n-1\r\n1\r\n2\r\n3\r\n18446744073709551615\r\n";
    EXPECT_EQ(text.Bytes, expected);

    HeldFileTable back;
    const DatabaseLoadResult result = ParseDatabase(text.Bytes, back);
    EXPECT_EQ(result.HoldMinutes, 30u);
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [key, r] : back) {
        // The lookup throws if the key is missing, so this also checks that a loaded record gets
        // the same key it had before saving.
        const HeldFileRecord& original = table.at(key);
        EXPECT_EQ(r.Size, original.Size);
        EXPECT_EQ(r.ExpiryTime, original.ExpiryTime);
        EXPECT_EQ(r.Info4, original.Info4);
        EXPECT_EQ(r.FormerPath, original.FormerPath);
        EXPECT_EQ(r.HeldPath, original.HeldPath);
        EXPECT_EQ(r.VolumeName, original.VolumeName);
    }
}

TEST(Save, LeavesOutARecordItCannotStoreAndKeepsItsNeighboursWhole)
{
    // Names outside U+0020..U+00FF cannot be one byte per character or would break the line
    // (or be refused at the next load); the edges of the range are stored.
    const std::wstring unstorable[] = {L"\x0436\x0443\x043A",     L"x\x0100", L"a\rb", L"a\nb", L"tab\there",
                                       std::wstring(L"nul\0x", 5)};
    for (const std::wstring& name : unstorable) {
        HeldFileTable table;
        test::Insert(table, test::MakeRecord(L"C:\\A", L"a", 1));
        // Placed between two storable records: if part of it were written before it was refused,
        // the lines of the third record would shift and fail to load.
        test::Insert(table, test::MakeRecord(L"C:\\A", name, 2));
        // A space and U+00FF are the lowest and highest characters that can be stored.
        test::Insert(table, test::MakeRecord(L"C:\\A", L"c \x00FF", 3));
        const DatabaseText text = FormatDatabase(1, table);
        EXPECT_EQ(text.Written, 2u) << text.Bytes;
        EXPECT_EQ(text.Omitted, 1u);
        HeldFileTable back;
        const DatabaseLoadResult result = ParseDatabase(text.Bytes, back);
        EXPECT_TRUE(result.Skipped.empty());
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back.begin()->second.FormerPath, L"C:\\A\\a");
        EXPECT_EQ(std::next(back.begin())->second.FormerPath, L"C:\\A\\c \x00FF");
    }
}

TEST(Save, ChecksAndCopiesEveryCharacterOfLongTexts)
{
    // Texts are copied and checked many characters at a time: a character is judged the same
    // wherever it falls in a long name, and stored ones read back unchanged.
    struct Probe {
        wchar_t c;
        bool storable;
    };
    // The high values are there to mislead a careless check: the low byte of FF20 is a plain
    // space, and 8000 and FFFF are negative when taken as signed 16-bit numbers.
    const Probe probes[] = {{0x0020, true},  {0x007F, true},  {0x00E9, true},  {0x00FF, true},
                            {0x0000, false}, {0x001F, false}, {0x0100, false}, {0x7FFF, false},
                            {0x8000, false}, {0xFF20, false}, {0xFFFF, false}};
    for (const Probe& probe : probes) {
        // Positions 0, 3, 6 up to 39 reach both ends of the name and every offset within a block
        // of eight characters.
        for (std::size_t at = 0; at < 40; at += 3) {
            std::wstring name(40, L'n');
            name[at] = probe.c;
            HeldFileTable table;
            test::Insert(table, test::MakeRecord(L"C:\\A", name, 1));
            const DatabaseText text = FormatDatabase(1, table);
            ASSERT_EQ(text.Written, probe.storable ? 1u : 0u) << std::hex << int(probe.c) << " at " << at;
            if (!probe.storable) {
                // A refused record leaves no trace, so only the hold time line remains.
                EXPECT_EQ(text.Bytes, "1\r\n");
                continue;
            }
            HeldFileTable back;
            ParseDatabase(text.Bytes, back);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back.begin()->second.FormerPath, L"C:\\A\\" + name);
            EXPECT_EQ(back.begin()->first, HeldKey(back.begin()->second));
        }
    }
}

TEST(Path, IsBesideTheProgramFile)
{
    // Only the part after the last backslash is replaced; the folder is kept, spaces included.
    EXPECT_EQ(DatabasePathFor(L"C:\\Program Files\\KZ\\KZFileRestoreSrv_Win8.exe"),
              L"C:\\Program Files\\KZ\\FileRestore.dat");
}

TEST(SaveNeeded, OnlyWhenTheTableTheHoldTimeOrTheFileDiffersFromTheLastSave)
{
    // Stands for the state after a successful save. Each case is compared with it, and a single
    // difference must be enough to ask for a new save.
    DatabaseSaveMark mark;
    mark.Valid = true;
    mark.ChangeCount = 7;
    mark.HoldMinutes = 5;
    mark.File = {true, 100, 555, 42, 9};
    const DatabaseFileIdentity same = mark.File;
    struct Case {
        const char* name;
        bool valid;
        std::uint64_t changes;
        std::uint32_t minutes;
        DatabaseFileIdentity file;
        bool needed;
    };
    // The last three rows change the size, the write time and the file's identity in turn while
    // the rest stays equal, so no one of these checks can stand in for another.
    const Case cases[] = {
        {"nothing changed", true, 7, 5, same, false},
        {"no successful save yet", false, 7, 5, same, true},
        {"table changed", true, 8, 5, same, true},
        {"hold time changed", true, 7, 6, same, true},
        {"file missing", true, 7, 5, DatabaseFileIdentity{}, true},
        {"size differs", true, 7, 5, {true, 99, 555, 42, 9}, true},
        {"written since", true, 7, 5, {true, 100, 556, 42, 9}, true},
        {"another file", true, 7, 5, {true, 100, 555, 43, 9}, true},
    };
    for (const Case& c : cases) {
        DatabaseSaveMark m = mark;
        // Without a valid mark the other values mean nothing, so a save is needed even when all of
        // them match.
        m.Valid = c.valid;
        EXPECT_EQ(DatabaseSaveNeeded(m, c.changes, c.minutes, c.file), c.needed) << c.name;
    }
}

}  // namespace
}  // namespace restore
