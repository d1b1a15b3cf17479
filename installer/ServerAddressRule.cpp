#include "ServerAddressRule.h"

#include <cstddef>
#include <vector>

namespace kzsetup {

namespace {

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

bool IsHexDigit(wchar_t c)
{
    return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool IsLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Four decimal numbers 0..255 without leading zeros (which some resolvers read as octal).
bool IsIPv4(const std::wstring& text)
{
    std::vector<std::wstring> parts = Split(text, L'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const std::wstring& part : parts) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == L'0')) {
            return false;
        }
        unsigned value = 0;
        for (wchar_t c : part) {
            if (!IsDigit(c)) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(c - L'0');
        }
        if (value > 255) {
            return false;
        }
    }
    return true;
}

// The text forms of an IPv6 address: eight groups of one to four hex digits, at most one "::"
// standing for one or more zero groups, and an IPv4 address in place of the last two groups.
// No zone index and no brackets.
bool IsIPv6(const std::wstring& text)
{
    if (text.size() < 2 || text.size() > 45) {
        return false;
    }
    size_t gap = text.find(L"::");
    if (gap != std::wstring::npos && text.find(L"::", gap + 1) != std::wstring::npos) {
        return false;
    }
    std::wstring head = gap == std::wstring::npos ? text : text.substr(0, gap);
    std::wstring tail = gap == std::wstring::npos ? std::wstring() : text.substr(gap + 2);

    int groups = 0;
    auto countGroups = [&](const std::wstring& side, bool mayEndWithIPv4) {
        if (side.empty()) {
            return true;
        }
        std::vector<std::wstring> parts = Split(side, L':');
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::wstring& part = parts[i];
            if (mayEndWithIPv4 && i + 1 == parts.size() && part.find(L'.') != std::wstring::npos) {
                if (!IsIPv4(part)) {
                    return false;
                }
                groups += 2;
                continue;
            }
            if (part.empty() || part.size() > 4) {
                return false;
            }
            for (wchar_t c : part) {
                if (!IsHexDigit(c)) {
                    return false;
                }
            }
            ++groups;
        }
        return true;
    };
    bool tailPresent = gap != std::wstring::npos;
    if (!countGroups(head, !tailPresent) || !countGroups(tail, true)) {
        return false;
    }
    return tailPresent ? groups <= 7 : groups == 8;
}

// A host name: labels of 1..63 letters, digits and hyphens, not beginning or ending with a
// hyphen, separated by dots, 253 characters at most; the last label is not all digits (such a
// text is a malformed IPv4 address, not a name).
bool IsHostName(const std::wstring& text)
{
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::vector<std::wstring> labels = Split(text, L'.');
    for (const std::wstring& label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == L'-' || label.back() == L'-') {
            return false;
        }
        for (wchar_t c : label) {
            if (!IsLetter(c) && !IsDigit(c) && c != L'-') {
                return false;
            }
        }
    }
    const std::wstring& last = labels.back();
    for (wchar_t c : last) {
        if (!IsDigit(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace

AddressKind ClassifyServerAddress(const std::wstring& text)
{
    if (IsIPv4(text)) {
        return AddressKind::IPv4;
    }
    if (text.find(L':') != std::wstring::npos) {
        return IsIPv6(text) ? AddressKind::IPv6 : AddressKind::Invalid;
    }
    return IsHostName(text) ? AddressKind::HostName : AddressKind::Invalid;
}

}  // namespace kzsetup
