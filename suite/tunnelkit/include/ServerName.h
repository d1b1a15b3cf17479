// Forms of a server name as Tunnelkit checks it against the server's certificate: a DNS host
// name, or an IPv4 or IPv6 address literal. Free of <windows.h> so the parser also builds
// natively (unit tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Longest DNS name (without a trailing dot) and longest label of one.
constexpr std::size_t kMaxDnsNameLength = 253;
constexpr std::size_t kMaxDnsLabelLength = 63;

enum class ServerNameKind : int {
    kInvalid = 0,  // neither a DNS name nor an address literal: never connected to
    kDnsName = 1,  // matched against the certificate's DNS names
    kIpv4 = 2,     // matched against the certificate's IP addresses only (4 bytes)
    kIpv6 = 3,     // matched against the certificate's IP addresses only (16 bytes)
};

struct ServerName {
    ServerNameKind kind = ServerNameKind::kInvalid;
    // The address in network byte order for kIpv4 (first 4 bytes) and kIpv6; zero otherwise.
    std::uint8_t address[16] = {};

    std::size_t AddressLength() const
    {
        return kind == ServerNameKind::kIpv4 ? 4 : kind == ServerNameKind::kIpv6 ? 16 : 0;
    }
};

// Dotted decimal, exactly four parts of 0..255 without leading zeros ("127.0.0.1").
bool ParseIpv4Literal(std::wstring_view text, std::uint8_t out[4]);

// The text forms of RFC 4291 (groups of 1-4 hex digits, one "::", an optional dotted IPv4 tail);
// no brackets, no zone index.
bool ParseIpv6Literal(std::wstring_view text, std::uint8_t out[16]);

// A host name of letters, digits and hyphens: labels of 1..63 characters that neither begin nor
// end with a hyphen, at most 253 characters in all, no trailing dot. The last label must not be
// a number (decimal, or hexadecimal with "0x"): resolvers read such a name as an address
// ("127.1", "0x7f000001"), which would connect to a different host than the name that is checked.
bool IsDnsHostName(std::wstring_view text);

// Address literals first, then DNS names; anything else is kInvalid.
ServerName ParseServerName(std::wstring_view text);

// True when a certificate's iPAddress entry (its raw bytes) is exactly the address of name.
// A DNS name never matches an address entry.
bool AddressEntryMatches(const ServerName& name, const std::uint8_t* entry, std::size_t length);
