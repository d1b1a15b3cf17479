#include "AnsiCodePage.h"
#include "Packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace agent;

namespace {

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

std::vector<std::wstring> KeysOf(const Packet& packet)
{
    std::vector<std::wstring> keys;
    for (const auto& entry : packet.Entries()) {
        keys.push_back(entry.first);
    }
    return keys;
}

// ---- Wire text in the ANSI code page ------------------------------------------------

TEST(AnsiCodePage, CharactersTheCodePageLacksBecomeItsDefaultCharacter)
{
    // Latin letters and the code page's own characters pass; a letter outside it, or a
    // full-width quote, is not replaced by a look-alike.
    EXPECT_EQ(AnsiFromWide(L"abc \u00E9"), "abc \xE9");
    EXPECT_EQ(AnsiFromWide(L"a\u0141b"), "a?b");
    EXPECT_EQ(AnsiFromWide(L"\uFF02x\uFF02"), "?x?");
}

// ---- Table layout and write order -------------------------------------------------

TEST(PacketLayout, HashAndBinsOfKnownKeys)
{
    EXPECT_EQ(Packet::HashKey(L""), 0u);
    EXPECT_EQ(Packet::HashKey(L"ab"), 97u * 33u + 98u);
    // h * 33 wraps modulo 2^32.
    std::uint32_t expected = 0;
    for (int i = 0; i < 10; ++i) expected = expected * 33u + 0xFFFFu;
    EXPECT_EQ(Packet::HashKey(std::wstring(10, wchar_t(0xFFFF))), expected);
    EXPECT_EQ(Packet::HashKey(L"PacketType") % 17, 16u);
    EXPECT_EQ(Packet::HashKey(L"MachineName") % 17, 15u);
    EXPECT_EQ(Packet::HashKey(L"IpAddress") % 17, 1u);
    EXPECT_EQ(Packet::HashKey(L"Timestamp") % 17, 14u);
}

TEST(PacketLayout, BinCountSequence)
{
    const std::uint32_t listed[] = {17,  23,  29,  37,  41,  53,   67,   83,   103,  131,  163,  211, 257,
                                    331, 409, 521, 647, 821, 1031, 1291, 1627, 2053, 2591, 3251, 4099};
    std::uint32_t previous = 0;
    for (const std::uint32_t count : listed) {
        EXPECT_EQ(Packet::BinCountAtLeast(previous + 1), count);
        EXPECT_EQ(Packet::BinCountAtLeast(count), count);
        previous = count;
    }
    // The list goes on past 4099 with primes about 1.26 times apart.
    const std::uint32_t next = Packet::BinCountAtLeast(4100);
    EXPECT_EQ(next, 5167u);  // first prime not below 2^(37/3) = 5160.6
    EXPECT_EQ(Packet::BinCountAtLeast(1u << 20), 1048583u);
    // The sequence ends at 2^30 bins.
    EXPECT_EQ(Packet::BinCountAtLeast(0xFFFFFFFFu), 1073741827u);
}

TEST(PacketLayout, KeysWrittenInBinOrder)
{
    Packet packet;
    packet.SetString(L"PacketType", L"1");
    packet.SetString(L"MachineName", L"M");
    packet.SetString(L"Timestamp", L"");
    EXPECT_EQ(packet.ToText(), L"{\"Timestamp\": \"\", \"MachineName\": \"M\", \"PacketType\": \"1\"}\n");
}

TEST(PacketLayout, SameBinNewestFirstAndCopyReverses)
{
    // "a" and "r" both fall into bin 12 of 17.
    Packet packet;
    packet.SetString(L"a", L"1");
    packet.SetString(L"r", L"2");
    EXPECT_EQ(packet.ToText(), L"{\"r\": \"2\", \"a\": \"1\"}\n");

    const Packet copy(packet);
    EXPECT_EQ(copy.ToText(), L"{\"a\": \"1\", \"r\": \"2\"}\n");
    Packet assigned;
    assigned.SetString(L"zz", L"gone");
    assigned = packet;
    EXPECT_EQ(assigned.ToText(), L"{\"a\": \"1\", \"r\": \"2\"}\n");

    // A present key keeps its place when its value changes.
    packet.SetString(L"a", L"a much longer value than before");
    packet.SetString(L"r", L"");
    EXPECT_EQ(packet.ToText(), L"{\"r\": \"\", \"a\": \"a much longer value than before\"}\n");
    // Copies are independent.
    EXPECT_EQ(copy.ToText(), L"{\"a\": \"1\", \"r\": \"2\"}\n");
}

TEST(PacketLayout, MoveKeepsLayout)
{
    Packet packet;
    packet.SetString(L"a", L"1");
    packet.SetString(L"r", L"2");
    std::vector<Packet> list;
    for (int i = 0; i < 20; ++i) {
        list.push_back(packet);  // each element is a copy: "a" before "r"
    }
    for (const Packet& element : list) {
        EXPECT_EQ(element.ToText(), L"{\"a\": \"1\", \"r\": \"2\"}\n");
    }
    Packet moved(std::move(packet));
    EXPECT_EQ(moved.ToText(), L"{\"r\": \"2\", \"a\": \"1\"}\n");
    EXPECT_EQ(packet.Count(), 0u);  // NOLINT(bugprone-use-after-move): documented empty state
    EXPECT_EQ(packet.BinCount(), 17u);
    packet.SetString(L"x", L"y");
    EXPECT_EQ(packet.ToText(), L"{\"x\": \"y\"}\n");
}

TEST(PacketLayout, ThirtyNinthKeyGrowsTableTo53Bins)
{
    Packet packet;
    for (int i = 1; i <= 38; ++i) {
        packet.SetString(L"k" + std::to_wstring(i), L"v");
    }
    EXPECT_EQ(packet.BinCount(), 17u);
    const std::vector<std::wstring> before = {L"k8",  L"k9",  L"k30", L"k31", L"k20", L"k32", L"k21", L"k10",
                                              L"k33", L"k22", L"k11", L"k34", L"k23", L"k12", L"k35", L"k24",
                                              L"k13", L"k36", L"k25", L"k14", L"k37", L"k26", L"k15", L"k38",
                                              L"k27", L"k16", L"k1",  L"k28", L"k17", L"k2",  L"k29", L"k18",
                                              L"k3",  L"k19", L"k4",  L"k5",  L"k6",  L"k7"};
    EXPECT_EQ(KeysOf(packet), before);

    packet.SetString(L"k39", L"v");
    EXPECT_EQ(packet.BinCount(), 53u);
    // Chains of the old table are walked head to tail and pushed onto the new heads,
    // so keys sharing a new bin (k1/k20, k2/k21, ...) come out in this order.
    const std::vector<std::wstring> after = {L"k12", L"k13", L"k14", L"k15", L"k16", L"k17", L"k18", L"k19",
                                             L"k30", L"k31", L"k32", L"k33", L"k34", L"k35", L"k36", L"k37",
                                             L"k38", L"k39", L"k1",  L"k2",  L"k3",  L"k20", L"k4",  L"k21",
                                             L"k5",  L"k22", L"k6",  L"k23", L"k7",  L"k24", L"k25", L"k8",
                                             L"k26", L"k9",  L"k27", L"k28", L"k29", L"k10", L"k11"};
    EXPECT_EQ(KeysOf(packet), after);

    // Replacing a value never grows the table.
    packet.SetString(L"k39", L"w");
    EXPECT_EQ(packet.BinCount(), 53u);
}

TEST(PacketLayout, FurtherGrowth)
{
    Packet packet;
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 400; ++i) {
        packet.SetInt64(L"key" + std::to_wstring(i), i);
        counts.push_back(packet.BinCount());
    }
    EXPECT_EQ(counts[118], 53u);   // 119 entries = floor(2.25 x 53)
    EXPECT_EQ(counts[119], 163u);  // 120 entries: floor(120 / 0.75) = 160 -> 163
    EXPECT_EQ(counts[365], 163u);  // 366 entries = floor(2.25 x 163)
    EXPECT_EQ(counts[366], 521u);  // 367: floor(489.33) = 489 -> 521  // 368: floor(490.67) = 490 -> 521
    EXPECT_EQ(packet.Count(), 400u);
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(packet.GetInt64(L"key" + std::to_wstring(i)), i);
    }
}

// Keys of `blocks` two-character blocks, each one of "Ac", "BB", "C!": the blocks hash alike
// (65 * 33 + 99 = 66 * 33 + 66 = 67 * 33 + 33), so all such keys of one length do too.
std::wstring OneHashKey(int index, int blocks)
{
    static const wchar_t* const parts[] = {L"Ac", L"BB", L"C!"};
    std::wstring key;
    for (int i = 0; i < blocks; ++i, index /= 3) {
        key += parts[index % 3];
    }
    return key;
}

TEST(PacketLayout, KeysOfOneHashShareOneChainAndAreStillFoundExactly)
{
    // 728 of the 729 six-block keys; the last one stays out to be looked up absent.
    constexpr int kKeys = 728;
    const std::wstring absent = OneHashKey(kKeys, 6);
    const std::uint32_t hash = Packet::HashKey(absent);
    Packet packet;
    // One chain, so the write order is that chain: a new key goes to its head, and each
    // growth walks it head to tail onto the new head, reversing it.
    std::vector<std::wstring> chain;
    std::uint32_t bins = packet.BinCount();
    for (int i = 0; i < kKeys; ++i) {
        const std::wstring key = OneHashKey(i, 6);
        ASSERT_EQ(Packet::HashKey(key), hash) << i;
        packet.SetInt64(key, i);
        chain.insert(chain.begin(), key);
        if (packet.BinCount() != bins) {
            bins = packet.BinCount();
            std::reverse(chain.begin(), chain.end());
        }
    }
    EXPECT_EQ(bins, 521u);  // grown three times on the way: 53, 163, 521
    EXPECT_EQ(KeysOf(packet), chain);

    // Replacing values (longer ones too, until the text buffer is compacted) keeps every
    // entry in its place and every other value as it was.
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < kKeys; i += 3) {
            packet.SetString(OneHashKey(i, 6), std::wstring(static_cast<std::size_t>(round) + 6, L'x'));
        }
    }
    EXPECT_EQ(KeysOf(packet), chain);
    std::wstring value;
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(packet.GetString(OneHashKey(i, 6), value)) << i;
        EXPECT_EQ(value, i % 3 == 0 ? std::wstring(13, L'x') : std::to_wstring(i)) << i;
    }
    EXPECT_FALSE(packet.GetString(absent, value));
    EXPECT_FALSE(packet.GetString(OneHashKey(0, 5), value));  // a prefix of present keys

    // A moved packet finds the same entries; the emptied source finds none and starts over.
    Packet moved(std::move(packet));
    EXPECT_EQ(moved.GetInt64(OneHashKey(kKeys - 1, 6)), kKeys - 1);
    EXPECT_FALSE(packet.GetString(OneHashKey(1, 6), value));  // NOLINT(bugprone-use-after-move)
    packet.SetString(OneHashKey(1, 6), L"again");
    EXPECT_EQ(packet.ToText(), L"{\"" + OneHashKey(1, 6) + L"\": \"again\"}\n");

    // Reading text that repeats such keys: the later value wins, the first place stays.
    const Packet read =
        Packet::Parse(L"{\"AcAc\": \"1\", \"BBBB\": \"2\", \"AcAc\": \"3\", \"C!BB\": \"4\"}");
    EXPECT_EQ(read.Entries(), (Entries{{L"C!BB", L"4"}, {L"BBBB", L"2"}, {L"AcAc", L"3"}}));
}

TEST(PacketLayout, KeysThatShareAChainOnlyAfterGrowthAreFound)
{
    // Keys whose hashes agree modulo 53 but spread over the 17 bins: short chains until the
    // 39th key grows the table to 53 bins, then all of them in one chain.
    std::vector<std::wstring> keys;
    for (int i = 0; keys.size() < 60; ++i) {
        std::wstring key = L"k" + std::to_wstring(i);
        if (Packet::HashKey(key) % 53 == 0) {
            keys.push_back(std::move(key));
        }
    }
    Packet packet;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        packet.SetInt64(keys[i], static_cast<std::int64_t>(i));
        ASSERT_EQ(packet.GetInt64(keys[0]), 0) << i;
    }
    EXPECT_EQ(packet.BinCount(), 53u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(packet.GetInt64(keys[i]), static_cast<std::int64_t>(i)) << keys[i];
    }
    const Packet read = Packet::Parse(packet.ToText());
    EXPECT_EQ(read.Count(), keys.size());
    EXPECT_EQ(read.GetInt64(keys.back()), static_cast<std::int64_t>(keys.size() - 1));
}

// ---- Setters and getters -------------------------------------------------------------

TEST(PacketValues, SetStringTrimsUnicodeWhiteSpace)
{
    Packet packet;
    packet.SetString(L"k", L" \t\r\n\v\f\u00A0\u3000\u2003\u2028\u0085in ner\u202F\u205F\u1680 ");
    std::wstring value;
    ASSERT_TRUE(packet.GetString(L"k", value));
    EXPECT_EQ(value, L"in ner");
    // Not white space: zero-width space and the byte-order mark stay.
    packet.SetString(L"z", L"\u200Bx\uFEFF");
    ASSERT_TRUE(packet.GetString(L"z", value));
    EXPECT_EQ(value, L"\u200Bx\uFEFF");
    // Keys are stored as given.
    packet.SetString(L" spaced ", L"v");
    EXPECT_TRUE(packet.GetString(L" spaced ", value));
    EXPECT_FALSE(packet.GetString(L"spaced", value));
}

TEST(PacketValues, GetStringEmptiesOutput)
{
    Packet packet;
    packet.SetString(L"Key", L"v");
    std::wstring out = L"stale";
    EXPECT_FALSE(packet.GetString(L"key", out));  // case-sensitive
    EXPECT_EQ(out, L"");
    EXPECT_TRUE(packet.GetString(L"Key", out));
    EXPECT_EQ(out, L"v");
}

TEST(PacketValues, SetInt64AndSetDoubleFormats)
{
    const std::pair<std::int64_t, const wchar_t*> integers[] = {
        {0, L"0"},
        {-1, L"-1"},
        {1234567890123LL, L"1234567890123"},
        {std::numeric_limits<std::int64_t>::max(), L"9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), L"-9223372036854775808"},
    };
    for (const auto& [value, text] : integers) {
        Packet packet;
        packet.SetInt64(L"n", value);
        std::wstring out;
        ASSERT_TRUE(packet.GetString(L"n", out));
        EXPECT_EQ(out, text);
        EXPECT_EQ(packet.GetInt64(L"n"), value);
    }

    const std::pair<double, const wchar_t*> doubles[] = {
        {3, L"3.00"},
        {12.345678, L"12.35"},
        {-0.5, L"-0.50"},
        {0.004, L"0.00"},
        {99.999, L"100.00"},
        {1.005, L"1.00"},  // 1.00499999999999989...: rounded as stored, not as written
        {1e20, L"100000000000000000000.00"},
        {std::numeric_limits<double>::infinity(), L"inf"},
        {-std::numeric_limits<double>::infinity(), L"-inf"},
        {std::numeric_limits<double>::quiet_NaN(), L"nan"},
    };
    for (const auto& [value, text] : doubles) {
        Packet packet;
        packet.SetDouble(L"d", value);
        std::wstring out;
        ASSERT_TRUE(packet.GetString(L"d", out));
        EXPECT_EQ(out, text) << value;
    }
}

struct Int64Case {
    const wchar_t* value;
    std::int64_t expected;
};

class GetInt64Test : public ::testing::TestWithParam<Int64Case> {};

TEST_P(GetInt64Test, ReadsDecimalPrefix)
{
    // Through Parse, so white space the reader keeps inside quotes is trimmed by the store.
    const std::wstring text = std::wstring(L"{\"n\": \"") + GetParam().value + L"\"}";
    const Packet packet = Packet::Parse(text);
    EXPECT_EQ(packet.GetInt64(L"n"), GetParam().expected) << GetParam().value;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GetInt64Test, ::testing::Values(
    Int64Case{L"12abc", 12},
    Int64Case{L"", 0},
    Int64Case{L" -7", -7},
    Int64Case{L"+5", 5},
    Int64Case{L"-", 0},
    Int64Case{L"--5", 0},
    Int64Case{L"abc", 0},
    Int64Case{L"0x1F", 0},
    Int64Case{L"007", 7},
    Int64Case{L"1 2", 1},
    Int64Case{L"4294967299", 4294967299LL},
    Int64Case{L"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    Int64Case{L"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    // Beyond the range the result saturates instead of wrapping around.
    Int64Case{L"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
    Int64Case{L"18446744073709551617", std::numeric_limits<std::int64_t>::max()},
    Int64Case{L"-9223372036854775809", std::numeric_limits<std::int64_t>::min()},
    Int64Case{L"99999999999999999999999999x", std::numeric_limits<std::int64_t>::max()},
    // Through the ANSI code page: a character it lacks ends the number like any other.
    Int64Case{L"7\u00E9", 7},
    Int64Case{L"\u4E2D7", 0},
    Int64Case{L"\u20AC5", 0}));
// clang-format on

TEST(PacketValues, GetInt64OfAbsentKeyIsZero)
{
    Packet packet;
    EXPECT_EQ(packet.GetInt64(L"PacketType"), 0);
    packet.SetString(L"PacketType", L"3");
    EXPECT_EQ(packet.GetInt64(L"PacketType"), 3);
    EXPECT_EQ(packet.GetInt64(L"packettype"), 0);
}

// ---- Writer --------------------------------------------------------------------------

TEST(PacketWriter, HelloPacketGolden)
{
    Packet hello;
    hello.SetInt64(L"PacketType", 0);
    hello.SetString(L"MachineName", L"M1");
    hello.SetString(L"IpAddress", L"10.1.2.3");
    EXPECT_EQ(hello.ToText(),
              L"{\"IpAddress\": \"10.1.2.3\", \"MachineName\": \"M1\", \"PacketType\": \"0\"}\n");
}

TEST(PacketWriter, Forms)
{
    struct Case {
        const wchar_t* key;
        const wchar_t* value;
        const wchar_t* text;
    };
    // clang-format off
    const Case cases[] = {
        {L"k", L"",            L"{\"k\": \"\"}\n"},
        {L"k", L"a\"b",        L"{\"k\": \"a\\\"b\"}\n"},           // only quotes are escaped
        {L"k", L"\"\"",        L"{\"k\": \"\\\"\\\"\"}\n"},
        {L"k", L"c:\\d\\\te}", L"{\"k\": \"c:\\d\\\te}\"}\n"},       // backslash, tab, brace as they are
        {L"k", L"\u00E9\u4E2D", L"{\"k\": \"\u00E9\u4E2D\"}\n"},
        {L"k", L"[abc",        L"{\"k\": [abc}\n"},                 // unquoted even if not a well-formed list
        {L"k", L"[\"q\"]",     L"{\"k\": [\"q\"]}\n"},              // nor escaped
        {L"k", L" [1] ",       L"{\"k\": [1]}\n"},                  // trimmed first
        {L"k", L"x[1]",        L"{\"k\": \"x[1]\"}\n"},
        {L"",  L"v",           L"{\"\": \"v\"}\n"},
        {L"k", L"C:\\Temp\\",    L"{\"k\": \"C:\\Temp\\ \"}\n"},         // a blank keeps the closing quote unescaped
    };
    // clang-format on
    for (const Case& c : cases) {
        Packet packet;
        packet.SetString(c.key, c.value);
        EXPECT_EQ(packet.ToText(), c.text) << c.value;
    }
    EXPECT_EQ(Packet().ToText(), L"");
}

// ---- Reader --------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const wchar_t* text;
    Entries entries;  // any order: the write order is covered above
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

Entries Sorted(Entries entries)
{
    std::sort(entries.begin(), entries.end());
    return entries;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Entries)
{
    EXPECT_EQ(Sorted(Packet::Parse(GetParam().text).Entries()), Sorted(GetParam().entries));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rules, ParseTest, ::testing::Values(
    ParseCase{"Empty", L"", {}},
    ParseCase{"OnlyColons", L":::", {}},
    ParseCase{"Hello", L"{\"IpAddress\": \"10.1.2.3\", \"MachineName\": \"M1\", \"PacketType\": \"0\"}\n",
              {{L"IpAddress", L"10.1.2.3"}, {L"MachineName", L"M1"}, {L"PacketType", L"0"}}},
    ParseCase{"TrimsValuesKeepsInnerSpace", L"{\"a\": \"  x  \", \"b\": \"\tin ner\n\"}",
              {{L"b", L"in ner"}, {L"a", L"x"}}},
    ParseCase{"RepeatedKeyReplaces", L"{\"a\": \"1\", \"a\": \"2\"}", {{L"a", L"2"}}},
    ParseCase{"ValueWithColonsAndBraces", L"{\"u\": \"http://h:1/{x}[y]\"}", {{L"u", L"http://h:1/{x}[y]"}}},
    ParseCase{"EscapedQuoteKeepsBackslash", L"{\"k\": \"a\\\"b\"}", {{L"k", L"a\\\"b"}}},
    // "a\\" then a quote: the backslash right before it still escapes it, so the value
    // runs on to the next quote (before q) and is trimmed.
    ParseCase{"EscapedBackslashStillEscapes", L"{\"p\": \"a\\\\\", \"q\": \"z\"}",
              {{L"p", L"a\\\\\","}, {L"q", L"z"}}},
    ParseCase{"UnclosedQuoteEndsReading", L"{\"a\": \"1\", \"b\": \"2, c: d",
              {{L"b", L""}, {L"a", L"1"}}},
    // Leading line feed and unclosed first value: one entry, no restart from the start.
    ParseCase{"LineFeedThenUnclosedValue", L"\n{\"k\": \"abc}", {{L"k", L""}}},
    ParseCase{"KeyAtEnd", L"{\"k\":", {{L"k", L""}}},
    ParseCase{"NoColon", L" {hello, \"world\"} ", {{L"hello world", L""}}},
    ParseCase{"NoColonCleansToNothing", L"{\"\", }", {}},
    // A bare value takes the next quoted text; what follows joins the next key token.
    ParseCase{"BareNumber", L"{\"a\": 5, \"b\": \"x\"}", {{L"x", L""}, {L"a", L"b"}}},
    ParseCase{"NoQuoteAfterKeyKeepsPosition", L"{\"l\": x[1]}", {{L"l", L""}, {L"x[1]", L""}}},
    ParseCase{"List", L"{\"l\": [{\"n\": \"a\"}, {\"n\": \"b\"}], \"k\": \"v\"}",
              {{L"l", L"[{\"n\": \"a\"}, {\"n\": \"b\"}]"}, {L"k", L"v"}}},
    ParseCase{"ListAfterWhiteSpace", L"{\"l\": \t\r\n [1]}", {{L"l", L"[1]"}}},
    ParseCase{"ListBracketInsideQuotes", L"{\"l\": [{\"n\": \"a]b\"}], \"k\": \"v\"}",
              {{L"l", L"[{\"n\": \"a]b\"}]"}, {L"k", L"v"}}},
    ParseCase{"ListEscapedQuoteDoesNotSwitch", L"{\"l\": [\"a\\\"]\"], \"k\": \"v\"}",
              {{L"l", L"[\"a\\\"]\"]"}, {L"k", L"v"}}},
    // The rest of the outer list joins the next key token.
    ParseCase{"NestedListEndsAtFirstBracket", L"{\"l\": [[1], 2], \"k\": \"v\"}",
              {{L"l", L"[[1]"}, {L"2] k", L"v"}}},
    ParseCase{"UnclosedListEndsReading", L"{\"a\": \"1\", \"l\": [{\"x\": \"1\"}, \"b\": \"2\"}",
              {{L"l", L"[]"}, {L"a", L"1"}}},
    ParseCase{"EmptyList", L"{\"l\": []}", {{L"l", L"[]"}}},
    ParseCase{"StrayColonsBeforeKey", L"{\"a\": \"1\", :: \"b\": \"2\"}", {{L"b", L"2"}, {L"a", L"1"}}},
    // Only comma, space and tab..carriage return separate; anything else joins the key.
    ParseCase{"SeparatorSet", L"{\"a\": \"1\";\"b\": \"2\",\t\v\f\r\n \"c\": \"3\"}",
              {{L"a", L"1"}, {L"c", L"3"}, {L";b", L"2"}}},
    ParseCase{"KeyInnerSpaceKept", L"{\"my key\": \"v\"}", {{L"my key", L"v"}}},
    ParseCase{"LeadingLineFeedOfNextPacket", L"\n{\"PacketType\": \"0\"}", {{L"PacketType", L"0"}}}));
// clang-format on

TEST(PacketReader, StrayBracesAndCommasLeaveTheKey)
{
    // After a list value no separators are skipped: the next key token is ", \"b\"".
    const Packet packet = Packet::Parse(L"{\"a\": [1], \"b\": \"2\", {,\"c\"},: \"3\"}");
    std::wstring value;
    EXPECT_TRUE(packet.GetString(L"b", value));
    EXPECT_EQ(value, L"2");
    EXPECT_TRUE(packet.GetString(L"c", value));
    EXPECT_EQ(value, L"3");
    EXPECT_EQ(packet.Count(), 3u);
}

TEST(PacketReader, QuoteRoundTrip)
{
    Packet packet;
    packet.SetString(L"k", L"a\"b");
    const std::wstring text = packet.ToText();
    EXPECT_EQ(text, L"{\"k\": \"a\\\"b\"}\n");
    std::wstring value;
    ASSERT_TRUE(Packet::Parse(text).GetString(L"k", value));
    EXPECT_EQ(value, L"a\\\"b");  // four characters: the backslash stays
}

TEST(PacketReader, ValueEndingInBackslashReadsBackWithoutTakingTheNextEntry)
{
    Packet packet;
    packet.SetString(L"Path", L"C:\\Temp\\");
    packet.SetString(L"PacketType", L"7");
    const Packet read = Packet::Parse(packet.ToText());
    std::wstring path;
    std::wstring type;
    ASSERT_TRUE(read.GetString(L"Path", path));
    ASSERT_TRUE(read.GetString(L"PacketType", type));
    EXPECT_EQ(path, L"C:\\Temp\\");
    EXPECT_EQ(type, L"7");
    EXPECT_EQ(read.Count(), 2u);
}

TEST(PacketReader, WrittenPacketReadsBack)
{
    Packet packet;
    for (int i = 0; i < 60; ++i) {
        packet.SetString(L"Key" + std::to_wstring(i), L"value " + std::to_wstring(i) + L" {x}: [y], z");
    }
    packet.SetString(L"List", L"[{\"n\": \"1\"}, {\"n\": \"]\"}]");
    const Packet read = Packet::Parse(packet.ToText());
    // Same entries; the reader inserts in the writer's order, so the layout is a copy's.
    EXPECT_EQ(read.Entries(), Packet(packet).Entries());
}

// ---- Object lists --------------------------------------------------------------------

TEST(PacketObjectList, EmptyObjectInTheMiddleIsSkipped)
{
    Packet packet;
    packet.SetString(L"L", L"[{\"a\": \"1\"}, {}, {\"b\": \"2\"}]");
    std::vector<Packet> list;
    packet.GetObjectList(L"L", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Entries(), (Entries{{L"a", L"1"}}));
    EXPECT_EQ(list[1].Entries(), (Entries{{L"b", L"2"}}));
}

TEST(PacketObjectList, Rules)
{
    struct Case {
        const char* name;
        const wchar_t* value;
        std::vector<Entries> objects;
    };
    // clang-format off
    const Case cases[] = {
        {"EmptyList", L"[]", {}},
        {"BraceInsideQuotes", L"[{\"a\": \"}\"}, {\"b\": \"2\"}]", {{{L"a", L"}"}}, {{L"b", L"2"}}}},
        {"EscapedQuoteDoesNotSwitch", L"[{\"a\": \"\\\"}\"}]", {{{L"a", L"\\\"}"}}}},
        {"UnclosedObjectEnds", L"[{\"a\": \"1\"}, {\"b\": \"2\"", {{{L"a", L"1"}}}},
        {"NestedEndsAtFirstBrace", L"[{\"a\": {\"x\": \"1\"}, \"b\": \"2\"}]", {{{L"1", L""}, {L"a", L"x"}}}},
        {"WhiteSpaceObjectGivesEmptyPacket", L"[{ }, {\"a\": \"1\"}]", {{}, {{L"a", L"1"}}}},
        {"TextBetweenObjectsIgnored", L"[{\"a\": \"1\"} junk {\"b\": \"2\"}]", {{{L"a", L"1"}}, {{L"b", L"2"}}}},
        {"NoObjects", L"[1, 2]", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        Packet packet;
        packet.SetString(L"L", c.value);
        std::vector<Packet> list;
        packet.GetObjectList(L"L", list);
        std::vector<Entries> objects;
        for (const Packet& object : list) {
            objects.push_back(Sorted(object.Entries()));
        }
        EXPECT_EQ(objects, c.objects) << c.name;
    }
}

TEST(PacketObjectList, AppendsAndLeavesListAloneForNonLists)
{
    Packet packet;
    packet.SetString(L"L", L"[{\"a\": \"1\"}]");
    packet.SetString(L"Q", L"{\"a\": \"1\"}");
    std::vector<Packet> list(1);
    list[0].SetString(L"kept", L"yes");
    packet.GetObjectList(L"L", list);
    packet.GetObjectList(L"Q", list);       // not a list
    packet.GetObjectList(L"absent", list);  // absent
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Entries(), (Entries{{L"kept", L"yes"}}));
    EXPECT_EQ(list[1].Entries(), (Entries{{L"a", L"1"}}));

    // The list may hold the packet being read.
    list.assign(1, packet);
    for (int i = 0; i < 5; ++i) {
        list[0].GetObjectList(L"L", list);
    }
    EXPECT_EQ(list.size(), 6u);
}

TEST(PacketObjectList, ProcessListRoundTrip)
{
    std::wstring rows = L"[";
    for (int i = 0; i < 50; ++i) {
        rows += L"{\"processName\": \"proc" + std::to_wstring(i) + L".exe\", \"processorTime\": \"" +
                std::to_wstring(i % 7) + L"\", \"companyName\": \"Maker {" + std::to_wstring(i) + L"}\"},";
    }
    rows.back() = L']';
    Packet packet;
    packet.SetInt64(L"PacketType", 5);
    packet.SetString(L"MachineName", L"M1");
    packet.SetString(L"ProcessList", rows);
    const std::wstring text = packet.ToText();
    EXPECT_EQ(text.rfind(L"{\"ProcessList\": [{\"processName\": \"proc0.exe\"", 0), 0u);

    const Packet read = Packet::Parse(text);
    std::vector<Packet> list;
    read.GetObjectList(L"ProcessList", list);
    ASSERT_EQ(list.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        std::wstring name, company;
        EXPECT_TRUE(list[i].GetString(L"processName", name));
        EXPECT_TRUE(list[i].GetString(L"companyName", company));
        EXPECT_EQ(name, L"proc" + std::to_wstring(i) + L".exe");
        EXPECT_EQ(company, L"Maker {" + std::to_wstring(i) + L"}");
        EXPECT_EQ(list[i].GetInt64(L"processorTime"), i % 7);
    }
}

}  // namespace
