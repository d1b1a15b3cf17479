/*
 * Checks the conversion between wide strings and bytes for Windows-1252, Latin-1 and UTF-8. Input
 * that cannot be converted is replaced rather than reported: encoding to a single-byte page puts a
 * question mark, decoding broken UTF-8 puts U+FFFD. A default-constructed CodePage is
 * Windows-1252, which the first tests rely on.
 */
#include "CodePage.h"

#include <gtest/gtest.h>

namespace loadgen {
namespace {

TEST(CodePage, Windows1252MapsTheSpecialRangeBothWays)
{
    struct Case {
        wchar_t c;
        unsigned char b;
    };
    const Case cases[] = {
        {L'A', 0x41},
        {0x20AC, 0x80},
        {0x201A, 0x82},
        {0x0160, 0x8A},
        {0x2122, 0x99},
        {0x0178, 0x9F},
        {0x00A0, 0xA0},
        {0x00E9, 0xE9},
        {0x00FF, 0xFF},
        {0x0081, 0x81},  // undefined in the code page: kept
                         // as the C1 control
        {0x009D, 0x9D},
    };
    const CodePage cp;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.b));
        EXPECT_EQ(cp.Encode(std::wstring(1, c.c)), std::string(1, static_cast<char>(c.b)));
        EXPECT_EQ(cp.Decode(std::string(1, static_cast<char>(c.b))), std::wstring(1, c.c));
    }
}

// Holds for all 256 values only because the five undefined bytes decode to control characters that
// encode back to the same byte.
TEST(CodePage, Windows1252RoundTripsEveryByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const CodePage cp;
    EXPECT_EQ(cp.Encode(cp.Decode(all)), all);
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    // Latin-1 controls 0x80..0x9F are not Windows-1252 characters (except the five undefined).
    EXPECT_EQ(CodePage().Encode(L"a\u0100b\u0080c\u4E2D"), "a?b?c?");
    // Latin-1 has no euro sign, whereas U+00E9 keeps its value as the byte 0xE9.
    EXPECT_EQ(CodePage(CodePage::Kind::kLatin1).Encode(L"\u20AC\u00E9"), "?\xE9");
}

TEST(CodePage, Utf8RoundTripsAndReplacesBrokenSequences)
{
    const CodePage utf8(CodePage::Kind::kUtf8);
    const std::wstring text = L"M\u00FCller \u20AC \u4E2D";
    EXPECT_EQ(utf8.Encode(text), "M\xC3\xBCller \xE2\x82\xAC \xE4\xB8\xAD");
    EXPECT_EQ(utf8.Decode(utf8.Encode(text)), text);
    // A lone continuation byte, a truncated sequence, an overlong form.
    EXPECT_EQ(utf8.Decode("a\x80"
                          "b\xE2\x82"),
              L"a\uFFFDb\uFFFD\uFFFD");
    // An overlong form of the slash. It must not decode to a slash; each of its two bytes gives
    // one replacement character.
    EXPECT_EQ(utf8.Decode("\xC0\xAF"), L"\uFFFD\uFFFD");
}

TEST(CodePage, NumbersSelectTheCodePage)
{
    EXPECT_EQ(CodePage::FromNumber(1252)->kind(), CodePage::Kind::kWindows1252);
    EXPECT_EQ(CodePage::FromNumber(28591)->kind(), CodePage::Kind::kLatin1);
    EXPECT_EQ(CodePage::FromNumber(65001)->Number(), 65001u);
    EXPECT_FALSE(CodePage::FromNumber(1251).has_value());
}

}  // namespace
}  // namespace loadgen
