// Shared pieces of the packet fuzz targets.
#pragma once

#include "Packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace agent;

namespace packetfuzz {

// Bytes to wide text: most bytes are one character each (ISO-8859-1), so seeds stay
// readable; 0xFF followed by two bytes is any UTF-16 code unit (little-endian).
inline std::wstring Decode(const std::uint8_t* data, std::size_t size)
{
    std::wstring text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            text.push_back(static_cast<wchar_t>(data[i + 1] | (data[i + 2] << 8)));
            i += 2;
        } else {
            text.push_back(static_cast<wchar_t>(data[i]));
        }
    }
    return text;
}

inline void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline bool IsWhiteSpace(wchar_t c)
{
    const auto u = static_cast<std::uint32_t>(c);
    return u == 0x20 || (u >= 0x09 && u <= 0x0D) || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
           u == 0x3000;
}

inline bool IsTrimmed(std::wstring_view s)
{
    return s.empty() || (!IsWhiteSpace(s.front()) && !IsWhiteSpace(s.back()));
}

// What the writer makes of a quoted value and the reader gives back: every double
// quote with a backslash before it.
inline std::wstring Escaped(std::wstring_view value)
{
    std::wstring out;
    for (const wchar_t c : value) {
        if (c == L'"') out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

// A value survives writing and reading when the reader finds its end where the writer
// put it: a quoted value must not end in a backslash (it would escape the closing
// quote); a list must end at its first closing bracket outside quotes.
inline bool SurvivesRoundTrip(std::wstring_view value)
{
    if (value.empty() || value.front() != L'[') {
        return value.empty() || value.back() != L'\\';
    }
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == L'"' && i > 0 && value[i - 1] != L'\\') {
            quoted = !quoted;
        } else if (value[i] == L']' && !quoted) {
            return i + 1 == value.size();
        }
    }
    return false;
}

inline std::vector<std::wstring> KeysOf(const Packet& packet)
{
    std::vector<std::wstring> keys;
    for (const auto& entry : packet.Entries()) keys.push_back(entry.first);
    return keys;
}

// Writing `source` and reading the text back gives the same keys in the layout of a
// copy, each value escaped as the writer escapes it (lists unchanged).
inline void CheckReadsBackAsWritten(const Packet& source, const Packet& read)
{
    const auto written = source.Entries();
    Check(read.Count() == written.size(), "read-back entry count");
    Check(KeysOf(read) == KeysOf(Packet(source)), "read-back key order is the copy's");
    for (const auto& [key, value] : written) {
        std::wstring got;
        Check(read.GetString(key, got), "read-back key present");
        const bool list = !value.empty() && value.front() == L'[';
        Check(got == (list ? value : Escaped(value)), "read-back value");
    }
}

}  // namespace packetfuzz
