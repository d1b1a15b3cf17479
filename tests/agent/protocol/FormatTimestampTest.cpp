/*
 * Checks the timestamp text for fixed times, for the current time and for a short buffer.
 * FormatTimestampAt takes the time as an argument, so its whole text can be compared.
 * FormatTimestamp takes none, so only the length and the separators are checked.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "FormatTimestamp.h"

using namespace agent;

namespace {

struct StampCase {
    std::time_t when;
    const wchar_t* text;
};

class FormatTimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(FormatTimestampTest, WritesUtcInFixedLayout)
{
    wchar_t buffer[256];
    FormatTimestampAt(GetParam().when, buffer, 256);
    EXPECT_STREQ(buffer, GetParam().text);
}

// 315626635 is 315532800, the start of 1980 in UTC, plus 93835 seconds: one day, 2 h, 3 min and 55
// s.
INSTANTIATE_TEST_SUITE_P(Times, FormatTimestampTest,
                         ::testing::Values(StampCase{315626635, L"Wed Jan 02 02:03:55 1980"},
                                           StampCase{0, L"Thu Jan 01 00:00:00 1970"},
                                           StampCase{1798416000, L"Mon Dec 28 00:00:00 2026"},
                                           StampCase{951782399, L"Mon Feb 28 23:59:59 2000"}));

TEST(FormatTimestamp, CurrentTimeHas24CharactersAndNoLineFeed)
{
    wchar_t buffer[256];
    wmemset(buffer, L'#', 256);
    FormatTimestamp(buffer, 256);
    std::wstring text = buffer;
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find(L'\n'), std::wstring::npos);
    EXPECT_EQ(text[3], L' ');
    EXPECT_EQ(text[10], L' ');
}

TEST(FormatTimestamp, ShortBufferIsCutAndTerminated)
{
    // Eight elements hold seven characters and the terminator.
    wchar_t buffer[8];
    wmemset(buffer, L'#', 8);
    FormatTimestampAt(315626635, buffer, 8);
    EXPECT_STREQ(buffer, L"Wed Jan");
}

}  // namespace
