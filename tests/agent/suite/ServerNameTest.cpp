/*
 * Pins down how ParseServerName sorts a text into IPv4 address, IPv6 address, DNS name or invalid,
 * and how AddressEntryMatches compares a parsed address with raw bytes. The table checks kind and
 * bytes together; the tests after it cover the length limits and the matching. Parsing is strict:
 * short, hexadecimal or zero-padded forms of an address come out as invalid and do not fall back
 * to being a host name.
 */
#include "ServerName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The bytes are in network order: 4 for IPv4, 16 for IPv6, none for the other kinds, which must
// therefore report an AddressLength() of 0.
struct AddressCase {
    const wchar_t* text;
    ServerNameKind kind;
    std::vector<std::uint8_t> bytes;
};

class ServerNameAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerNameAddresses, ParsesToKindAndBytes)
{
    const AddressCase& c = GetParam();
    const ServerName name = ParseServerName(c.text);
    // The text is narrowed character by character for the failure message only, so what a
    // non-ASCII row loses there does not affect the check.
    EXPECT_EQ(name.kind, c.kind) << std::string(c.text, c.text + wcslen(c.text));
    ASSERT_EQ(name.AddressLength(), c.bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(name.address, name.address + name.AddressLength()), c.bytes);
}

const std::vector<std::uint8_t> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, ServerNameAddresses,
    ::testing::Values(
        AddressCase{L"127.0.0.1", ServerNameKind::kIpv4, {127, 0, 0, 1}},
        AddressCase{L"255.255.255.255", ServerNameKind::kIpv4, {255, 255, 255, 255}},
        AddressCase{L"0.0.0.0", ServerNameKind::kIpv4, {0, 0, 0, 0}},
        AddressCase{L"::1", ServerNameKind::kIpv6, kLoopback6},
        AddressCase{L"0:0:0:0:0:0:0:1", ServerNameKind::kIpv6, kLoopback6},
        AddressCase{L"::", ServerNameKind::kIpv6, std::vector<std::uint8_t>(16, 0)},
        AddressCase{L"2001:DB8::a:1",
                    ServerNameKind::kIpv6,
                    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1}},
        AddressCase{L"fe80::", ServerNameKind::kIpv6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        AddressCase{
            L"1:2:3:4:5:6:7::", ServerNameKind::kIpv6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        AddressCase{L"::ffff:192.0.2.7",
                    ServerNameKind::kIpv6,
                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}},
        AddressCase{L"1:2:3:4:5:6:10.0.0.1",
                    ServerNameKind::kIpv6,
                    {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 10, 0, 0, 1}},
        // Host names, including the lengths the old 15-character field cut.
        AddressCase{L"localhost", ServerNameKind::kDnsName, {}},
        AddressCase{L"mgmt.example.com", ServerNameKind::kDnsName, {}},
        AddressCase{L"a-1.B2.xn--p1ai", ServerNameKind::kDnsName, {}},
        AddressCase{L"1.2.3.example", ServerNameKind::kDnsName, {}},
        AddressCase{L"0x7f.example", ServerNameKind::kDnsName, {}},
        // Neither: resolvers would read these as other addresses, or they are no names at all.
        AddressCase{L"", ServerNameKind::kInvalid, {}}, AddressCase{L"127.1", ServerNameKind::kInvalid, {}},
        AddressCase{L"127.0.0.01", ServerNameKind::kInvalid, {}},
        AddressCase{L"256.0.0.1", ServerNameKind::kInvalid, {}},
        AddressCase{L"1.2.3.4.5", ServerNameKind::kInvalid, {}},
        AddressCase{L"0x7f000001", ServerNameKind::kInvalid, {}},
        AddressCase{L"host.0X1F", ServerNameKind::kInvalid, {}},
        AddressCase{L"1.2.3.4 ", ServerNameKind::kInvalid, {}},
        AddressCase{L"[::1]", ServerNameKind::kInvalid, {}},
        AddressCase{L"fe80::1%1", ServerNameKind::kInvalid, {}},
        AddressCase{L"1::2::3", ServerNameKind::kInvalid, {}},
        AddressCase{L":::", ServerNameKind::kInvalid, {}}, AddressCase{L":1::", ServerNameKind::kInvalid, {}},
        AddressCase{L"1:", ServerNameKind::kInvalid, {}},
        AddressCase{L"12345::", ServerNameKind::kInvalid, {}},
        AddressCase{L"1:2:3:4:5:6:7:8:9", ServerNameKind::kInvalid, {}},
        AddressCase{L"1::2:3:4:5:6:7:8", ServerNameKind::kInvalid, {}},
        AddressCase{L"1:2:3:4:5:6:7:10.0.0.1", ServerNameKind::kInvalid, {}},
        AddressCase{L"::10.0.0.1:1", ServerNameKind::kInvalid, {}},
        AddressCase{L"example.com.", ServerNameKind::kInvalid, {}},
        AddressCase{L".example.com", ServerNameKind::kInvalid, {}},
        AddressCase{L"a..b", ServerNameKind::kInvalid, {}},
        AddressCase{L"-a.example", ServerNameKind::kInvalid, {}},
        AddressCase{L"a-.example", ServerNameKind::kInvalid, {}},
        AddressCase{L"under_score.example", ServerNameKind::kInvalid, {}},
        AddressCase{L"space name", ServerNameKind::kInvalid, {}},
        AddressCase{L"h\u00e9te.example", ServerNameKind::kInvalid, {}},
        AddressCase{L"host:8181", ServerNameKind::kInvalid, {}}));

TEST(ServerName, DnsNameLengthLimits)
{
    const std::wstring label63(63, L'a');
    EXPECT_EQ(ParseServerName(label63).kind, ServerNameKind::kDnsName);
    EXPECT_EQ(ParseServerName(label63 + L"a").kind, ServerNameKind::kInvalid);

    // 63+1+63+1+63+1+61 = 253 characters: the longest name; one more is refused.
    const std::wstring name253 = label63 + L"." + label63 + L"." + label63 + L"." + std::wstring(61, L'b');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(ParseServerName(name253).kind, ServerNameKind::kDnsName);
    // The last label grows from 61 to 62 characters, still a legal label, so only the total of 254
    // can cause the refusal.
    EXPECT_EQ(ParseServerName(name253 + L"b").kind, ServerNameKind::kInvalid);
}

// A match needs an address of the same length and the same bytes; a DNS name matches no entry
// here.
TEST(ServerName, AddressEntriesMatchExactBytesOnly)
{
    const ServerName v4 = ParseServerName(L"127.0.0.1");
    const ServerName v6 = ParseServerName(L"::1");
    const ServerName dns = ParseServerName(L"localhost");
    const std::uint8_t loop4[] = {127, 0, 0, 1};
    const std::uint8_t other4[] = {127, 0, 0, 2};
    const std::uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    // The address as nine characters of text, which must not pass for its four bytes.
    const std::uint8_t text[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1'};

    EXPECT_TRUE(AddressEntryMatches(v4, loop4, 4));
    EXPECT_FALSE(AddressEntryMatches(v4, other4, 4));
    EXPECT_FALSE(AddressEntryMatches(v4, mapped, 16));  // same host, other family: not the same entry
    EXPECT_FALSE(AddressEntryMatches(v4, text, sizeof text));
    EXPECT_FALSE(AddressEntryMatches(v4, loop4, 3));
    EXPECT_FALSE(AddressEntryMatches(v4, nullptr, 4));
    EXPECT_TRUE(AddressEntryMatches(v6, kLoopback6.data(), 16));
    EXPECT_FALSE(AddressEntryMatches(v6, loop4, 4));
    EXPECT_FALSE(AddressEntryMatches(dns, loop4, 4));
    // The name has no address bytes, so a plain comparison of length and content would find two
    // empty values equal; the answer must still be no.
    EXPECT_FALSE(AddressEntryMatches(dns, nullptr, 0));
}

}  // namespace
