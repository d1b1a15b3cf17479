/*
 * Checks the parser of the binary PROXY protocol on headers built byte by byte, and the match of a
 * peer address against the configured proxy list. Header puts the signature, two type bytes and a
 * length before a body, and Parse feeds the result to ParseProxyHeader. The tests cover complete,
 * partial and refused input.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/ProxyHeader.h"

namespace console {
namespace {

// The explicit length keeps the bytes after the NUL at index 4; built from the bare literal, the
// string would end there.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A header: version/command byte, family/transport byte, then the body with its length.
std::string Header(unsigned char versionCommand, unsigned char family, const std::string& body)
{
    std::string h = kSignature;
    h.push_back(static_cast<char>(versionCommand));
    h.push_back(static_cast<char>(family));
    h.push_back(static_cast<char>(body.size() >> 8));
    h.push_back(static_cast<char>(body.size() & 0xFF));
    return h + body;
}

const std::string kV4Body(
    "\xCB\x00\x71\x07"
    "\x0A\x00\x00\x01"
    "\x11\x5C"
    "\x1F\xF5",
    12);  // 203.0.113.7:4444

ProxyParse Parse(const std::string& bytes, ProxyHeader& h)
{
    return ParseProxyHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h);
}

TEST(ProxyHeader, ReadsTheClientOfEachFamilyAndSkipsExtensions)
{
    ProxyHeader h;
    ASSERT_EQ(Parse(Header(0x21, 0x11, kV4Body), h), ProxyParse::kDone);
    EXPECT_EQ(h.address, "203.0.113.7");
    EXPECT_EQ(h.port, 4444);
    EXPECT_EQ(h.length, 28u);
    EXPECT_FALSE(h.local);

    // 16 bytes of source, 16 of destination, then two ports: 01 BB at offset 32 is 443.
    std::string v6(36, '\0');
    v6[0] = '\x20';
    v6[1] = '\x01';
    v6[2] = '\x0d';
    v6[3] = '\xb8';
    v6[15] = '\x05';
    v6[32] = '\x01';
    v6[33] = '\xBB';
    const std::string withExtension = Header(0x21, 0x21, v6 + std::string("\x04\x00\x02hi", 5)) + "TLS bytes";
    ASSERT_EQ(Parse(withExtension, h), ProxyParse::kDone);
    EXPECT_EQ(h.address, "2001:db8::5");
    EXPECT_EQ(h.port, 443);
    EXPECT_EQ(h.length, 16u + 41u);  // the bytes after it are the client's

    // h still holds the IPv6 client here, so the empty address also shows that old results are
    // cleared.
    ASSERT_EQ(Parse(Header(0x20, 0x00, ""), h), ProxyParse::kDone);  // the balancer's own check
    EXPECT_TRUE(h.local);
    EXPECT_TRUE(h.address.empty());
}

TEST(ProxyHeader, AsksForMoreUntilCompleteAndRefusesWhatIsNoHeader)
{
    const std::string full = Header(0x21, 0x11, kV4Body);
    ProxyHeader h;
    // Starts at n = 0: an empty buffer asks for more, whereas the null pointer at the end of this
    // test is refused.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(Parse(full.substr(0, n), h), ProxyParse::kNeedMore) << n;

    // The cut-short entries state their real, too small length, so they are complete headers and
    // waiting for more bytes would not help.
    const struct {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"the text form of the protocol", "PROXY TCP4 203.0.113.7 10.0.0.1 4444 8181\r\n"},
        {"version 1 in the binary form", Header(0x11, 0x11, kV4Body)},
        {"an unknown command", Header(0x22, 0x11, kV4Body)},
        {"UDP", Header(0x21, 0x12, kV4Body)},
        {"a Unix socket", Header(0x21, 0x31, std::string(216, 'x'))},
        {"IPv4 addresses cut short", Header(0x21, 0x11, kV4Body.substr(0, 11))},
        {"IPv6 addresses cut short", Header(0x21, 0x21, std::string(35, '\0'))},
        {"a length past the limit", Header(0x21, 0x11, kV4Body + std::string(kProxyMaxBytes, 'x'))},
    };
    for (const auto& c : bad) EXPECT_EQ(Parse(c.bytes, h), ProxyParse::kBad) << c.what;
    EXPECT_EQ(ParseProxyHeader(nullptr, 0, h), ProxyParse::kBad);
}

TEST(ProxyHeader, OnlyListedAddressesAreTrusted)
{
    using boost::asio::ip::make_address;
    const std::string trusted = "10.0.0.5, 127.0.0.2,::1";
    EXPECT_TRUE(IsTrustedProxy(trusted, make_address("10.0.0.5")));
    EXPECT_TRUE(IsTrustedProxy(trusted, make_address("127.0.0.2")));
    EXPECT_TRUE(IsTrustedProxy(trusted, make_address("::ffff:127.0.0.2")));
    EXPECT_TRUE(IsTrustedProxy(trusted, make_address("::1")));
    EXPECT_FALSE(IsTrustedProxy(trusted, make_address("127.0.0.1")));
    EXPECT_FALSE(IsTrustedProxy(trusted, make_address("10.0.0.50")));
    EXPECT_FALSE(IsTrustedProxy("", make_address("127.0.0.1")));
}

}  // namespace
}  // namespace console
