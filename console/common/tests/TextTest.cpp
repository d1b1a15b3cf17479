// Text from agents on its way to a log line or a terminal, and cuts that keep UTF-8 whole.
#include <gtest/gtest.h>

#include "console/Json.h"
#include "console/Log.h"

namespace console {
namespace {

struct CleanCase {
    const char* what;
    std::string in;
    std::string out;
};

// What a terminal would act on, as an agent can send it: C0 controls, DEL, C1 controls (the
// agent's code-page bytes 0x80..0x9F that decode to U+0080..U+009F), and raw bytes that are not
// UTF-8 at all.
const CleanCase kCleanCases[] = {
    {"escape sequence", "PC\x1b[2J\x1b]0;owned\x07", "PC?[2J?]0;owned?"},
    {"bell", "PC\x07", "PC?"},
    {"delete", "PC\x7f", "PC?"},
    {"C1 CSI as UTF-8",
     "PC\xc2\x9b"
     "31m",
     "PC?31m"},
    {"C1 NEL and OSC",
     "A\xc2\x85"
     "B\xc2\x9d",
     "A?B?"},
    {"C1 first and last", "\xc2\x80\xc2\x9f", "??"},
    {"raw code-page bytes", "PC\x9b\x81\x8d", "PC???"},
    {"truncated sequence", "PC\xe2\x82", "PC??"},
    {"printable non-ASCII stays", "Bj\xc3\xb6rn \xe2\x82\xac \xc2\xa0", "Bj\xc3\xb6rn \xe2\x82\xac \xc2\xa0"},
};

TEST(Sanitize, ReplacesEveryControlAndForeignByte)
{
    for (const auto& c : kCleanCases) EXPECT_EQ(Sanitize(c.in), c.out) << c.what;
}

TEST(Log, CleansEveryLineCentrally)
{
    for (const auto& c : kCleanCases) {
        testing::internal::CaptureStderr();
        LogInfo("test", "name " + c.in + " end");
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find("name " + c.out + " end\n"), std::string::npos) << c.what << ": " << line;
    }
    testing::internal::CaptureStderr();
    LogInfo("test", "two\nlines\r");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("two lines \n"), std::string::npos) << line;
}

TEST(Sanitize, CutsOnlyBetweenCharacters)
{
    const std::string name =
        "\xc3\x9c"
        "ber";  // "Über"
    EXPECT_EQ(Sanitize(name, 1), "...");
    EXPECT_EQ(Sanitize(name, 2), "\xc3\x9c...");
    EXPECT_EQ(Sanitize(name, 5), name);
    EXPECT_TRUE(IsValidUtf8(Sanitize(std::string(100, 'x') + "\xe2\x82\xac", 101)));
}

TEST(Utf8, PrefixTruncateAndFirstKeepCharactersWhole)
{
    const std::string euro = "\xe2\x82\xac";
    const std::string text = "a" + euro + "b";
    EXPECT_EQ(Utf8Prefix(text, 0), "");
    EXPECT_EQ(Utf8Prefix(text, 1), "a");
    EXPECT_EQ(Utf8Prefix(text, 2), "a");
    EXPECT_EQ(Utf8Prefix(text, 3), "a");
    EXPECT_EQ(Utf8Prefix(text, 4), "a" + euro);
    EXPECT_EQ(Utf8Prefix(text, 100), text);
    EXPECT_EQ(Utf8Prefix("\xff\xfe", 1), "\xff");  // an invalid byte counts as one
    EXPECT_EQ(Utf8Truncate(euro + euro + euro, 2), euro + euro);
    EXPECT_EQ(Utf8First("\xc3\x9c:"), "\xc3\x9c");
    EXPECT_EQ(Utf8First("C:"), "C");
    EXPECT_EQ(Utf8First(""), "");
    EXPECT_EQ(Utf8First("\x9b"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace console
