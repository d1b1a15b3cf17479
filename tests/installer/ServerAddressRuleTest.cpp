/*
 * Runs ClassifyServerAddress over a table of address texts and checks whether each comes back as a
 * host name, IPv4, IPv6 or invalid. The longest texts are built first from repeated labels, so
 * their lengths sit exactly on either side of the limits. One loop then compares each row's result
 * with the expected kind and goes on after a mismatch, so a single run reports all the wrong rows.
 */
#include <gtest/gtest.h>

#include <string>

#include "ServerAddressRule.h"

using kzsetup::AddressKind;
using kzsetup::ClassifyServerAddress;

namespace {

struct Case {
    std::wstring text;
    AddressKind kind;
};

// The separator goes only between parts, never at the ends: Repeat(L"1", 8, L":") gives
// 1:1:1:1:1:1:1:1. The last table row adds one more colon to those eight groups.
std::wstring Repeat(const std::wstring& part, int times, const std::wstring& separator)
{
    std::wstring out;
    for (int i = 0; i < times; ++i) {
        out += (i ? separator : L"") + part;
    }
    return out;
}

}  // namespace

TEST(ServerAddressRule, ClassifiesAddresses)
{
    const std::wstring label63(63, L'a');
    // 4 labels of 63 and a dot between: 255 characters; 63+63+63+61 with dots: 253.
    const std::wstring name253 = label63 + L"." + label63 + L"." + label63 + L"." + std::wstring(61, L'b');
    // One character over the total limit, while its last label of 62 is still within the label
    // limit. Only the check on total length can reject it.
    const std::wstring name254 = label63 + L"." + label63 + L"." + label63 + L"." + std::wstring(62, L'b');
    // Guards the fixture itself: with a wrong length here the two boundary rows would no longer
    // test the limit, so the test stops before the table.
    ASSERT_EQ(name253.size(), 253u);
    const Case cases[] = {
        {L"localhost", AddressKind::HostName},
        {L"mgmt.example.com", AddressKind::HostName},  // longer than the old 15-character field
        {L"MGMT-01.Example.COM", AddressKind::HostName},
        {L"1host.example", AddressKind::HostName},
        {L"example.123abc", AddressKind::HostName},
        {label63 + L".example", AddressKind::HostName},
        {name253, AddressKind::HostName},
        {L"127.0.0.1", AddressKind::IPv4},
        {L"255.255.255.255", AddressKind::IPv4},
        {L"0.0.0.0", AddressKind::IPv4},
        {L"::1", AddressKind::IPv6},
        {L"::", AddressKind::IPv6},
        {L"2001:db8::8:800:200c:417a", AddressKind::IPv6},
        {L"2001:0DB8:0000:0000:0008:0800:200C:417A", AddressKind::IPv6},
        {L"fe80::", AddressKind::IPv6},
        {L"::ffff:192.0.2.128", AddressKind::IPv6},
        {L"1:2:3:4:5:6:192.0.2.1", AddressKind::IPv6},

        {L"", AddressKind::Invalid},
        {name254, AddressKind::Invalid},
        {std::wstring(64, L'a') + L".example", AddressKind::Invalid},
        {L"-mgmt.example", AddressKind::Invalid},
        {L"mgmt-.example", AddressKind::Invalid},
        {L"mgmt..example", AddressKind::Invalid},
        {L".example", AddressKind::Invalid},
        {L"example.", AddressKind::Invalid},
        {L"mgmt_server.example", AddressKind::Invalid},
        {L"mgmt example", AddressKind::Invalid},
        {L" localhost", AddressKind::Invalid},
        {L"localhost:8181", AddressKind::Invalid},
        {L"https://mgmt.example", AddressKind::Invalid},
        {L"m\u00e9gm.example", AddressKind::Invalid},
        {L"mgmt.example;rm", AddressKind::Invalid},
        {L"256.1.1.1", AddressKind::Invalid},
        {L"1.2.3", AddressKind::Invalid},
        {L"1.2.3.4.5", AddressKind::Invalid},
        {L"01.2.3.4", AddressKind::Invalid},
        {L"1.2.3.-4", AddressKind::Invalid},
        {L"[::1]", AddressKind::Invalid},
        {L"fe80::1%eth0", AddressKind::Invalid},
        {L"1::2::3", AddressKind::Invalid},
        {L":::", AddressKind::Invalid},
        {L"1:2:3:4:5:6:7", AddressKind::Invalid},
        {L"1:2:3:4:5:6:7:8:9", AddressKind::Invalid},
        {L"1:2:3:4:5:6:7::8", AddressKind::Invalid},
        {L"12345::1", AddressKind::Invalid},
        {L"g::1", AddressKind::Invalid},
        {L"::1.2.3.4:5", AddressKind::Invalid},
        {L"1.2.3.4::", AddressKind::Invalid},
        {L":1::", AddressKind::Invalid},
        {L"1::2:", AddressKind::Invalid},
        {Repeat(L"1", 8, L":") + L":", AddressKind::Invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyServerAddress(c.text), c.kind) << std::string(c.text.begin(), c.text.end());
    }
}
