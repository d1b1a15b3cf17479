/*
 * Sorts a server name into an IPv4 address, an IPv6 address, a DNS host name or something invalid,
 * and compares a parsed address with raw address bytes. ParseServerName tries the two address
 * parsers first and the host name check last, so text that reads as an address is not taken for a
 * name. Both parsers work in a local buffer and write to the caller's array only on success, so a
 * failed attempt leaves it as it was. Character tests accept ASCII only, whatever the locale.
 */
#include "ServerName.h"

#include <cstring>

namespace {

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool IsLetterOrDigit(wchar_t c)
{
    return IsDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// A label that a resolver would read as a number.
bool IsNumericLabel(std::wstring_view label)
{
    // A hex number counts too: "0x7f" is numeric, and so is a bare "0x", because the loop then
    // finds nothing to refuse.
    if (label.size() >= 2 && label[0] == L'0' && (label[1] == L'x' || label[1] == L'X')) {
        for (size_t i = 2; i < label.size(); ++i)
            if (HexValue(label[i]) < 0) return false;
        return true;
    }
    for (wchar_t c : label)
        if (!IsDigit(c)) return false;
    return true;
}

}  // namespace

bool ParseIpv4Literal(std::wstring_view text, std::uint8_t out[4])
{
    std::uint8_t bytes[4] = {};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != L'.') return false;
            ++pos;
        }
        const size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less; a fourth digit then fails the
        // dot check or the end check.
        while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
            ++pos;
        }
        const size_t digits = pos - start;
        if (digits == 0 || value > 255) return false;
        if (digits > 1 && text[start] == L'0') return false;  // no octal look-alikes
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return false;
    std::memcpy(out, bytes, 4);
    return true;
}

bool ParseIpv6Literal(std::wstring_view text, std::uint8_t out[16])
{
    std::uint8_t bytes[16] = {};
    int filled = 0;  // bytes written so far
    int gapAt = -1;  // byte index where "::" stands
    size_t pos = 0;
    // The shortest form is "::", and the check also keeps text[1] in range.
    if (text.size() < 2) return false;
    if (text[0] == L':') {
        if (text[1] != L':') return false;
        gapAt = 0;
        pos = 2;
        if (pos == text.size()) {  // "::"
            std::memcpy(out, bytes, 16);
            return true;
        }
    }
    for (;;) {
        // Groups add two bytes each, so filled is even and a value below 16 leaves room for a
        // whole group.
        if (filled >= 16) return false;
        // An IPv4 tail takes the last 4 bytes.
        const size_t next = text.find(L':', pos);
        const std::wstring_view piece =
            text.substr(pos, next == std::wstring_view::npos ? text.npos : next - pos);
        // Only the last piece may be dotted; a dot in an earlier piece fails as a non-hex
        // character.
        if (next == std::wstring_view::npos && piece.find(L'.') != std::wstring_view::npos) {
            if (filled > 12) return false;
            if (!ParseIpv4Literal(piece, bytes + filled)) return false;
            filled += 4;
            break;
        }
        if (piece.empty() || piece.size() > 4) return false;
        unsigned value = 0;
        for (wchar_t c : piece) {
            const int h = HexValue(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        // High byte first: "2001" is stored as 0x20, 0x01.
        bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
        bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
        if (next == std::wstring_view::npos) break;
        pos = next + 1;
        if (pos < text.size() && text[pos] == L':') {
            if (gapAt >= 0) return false;  // at most one "::"
            gapAt = filled;
            ++pos;
            if (pos == text.size()) break;  // ends with "::"
        } else if (pos == text.size()) {
            return false;  // ends with a single ':'
        }
    }
    if (gapAt < 0) {
        if (filled != 16) return false;
    } else {
        if (filled > 14) return false;  // "::" stands for at least one group
        const int tail = filled - gapAt;
        std::memmove(bytes + 16 - tail, bytes + gapAt, static_cast<size_t>(tail));
        std::memset(bytes + gapAt, 0, static_cast<size_t>(16 - tail - gapAt));
    }
    std::memcpy(out, bytes, 16);
    return true;
}

bool IsDnsHostName(std::wstring_view text)
{
    if (text.empty() || text.size() > kMaxDnsNameLength) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find(L'.', start);
        const std::wstring_view label =
            text.substr(start, dot == std::wstring_view::npos ? text.npos : dot - start);
        // An empty label also covers a leading, doubled or trailing dot.
        if (label.empty() || label.size() > kMaxDnsLabelLength) return false;
        if (label.front() == L'-' || label.back() == L'-') return false;
        for (wchar_t c : label)
            if (!IsLetterOrDigit(c) && c != L'-') return false;
        if (dot == std::wstring_view::npos) return !IsNumericLabel(label);
        start = dot + 1;
    }
}

ServerName ParseServerName(std::wstring_view text)
{
    ServerName name;
    if (ParseIpv4Literal(text, name.address)) {
        name.kind = ServerNameKind::kIpv4;
    } else if (ParseIpv6Literal(text, name.address)) {
        name.kind = ServerNameKind::kIpv6;
    } else {
        std::memset(name.address, 0, sizeof name.address);
        name.kind = IsDnsHostName(text) ? ServerNameKind::kDnsName : ServerNameKind::kInvalid;
    }
    return name;
}

bool AddressEntryMatches(const ServerName& name, const std::uint8_t* entry, std::size_t length)
{
    const std::size_t own = name.AddressLength();
    // Without the own != 0 test, a name with no address would match an empty entry, since
    // comparing zero bytes reports equality.
    return own != 0 && entry != nullptr && length == own && std::memcmp(entry, name.address, own) == 0;
}
