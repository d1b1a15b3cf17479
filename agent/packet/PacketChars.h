// Character classes of the packet text, shared by the table (SetString trims) and the text
// codec (the reader skips). Platform-free.
#pragma once

#include <cstdint>
#include <string_view>

namespace agent {

namespace packet_chars {

inline std::uint32_t Unit(wchar_t c)
{
    return static_cast<std::uint32_t>(c);
}

// Unicode White_Space: what SetString trims and the reader ignores before a value.
inline bool IsWhiteSpace(wchar_t c)
{
    const std::uint32_t u = Unit(c);
    if (u <= 0x20) {
        return u == 0x20 || (u >= 0x09 && u <= 0x0D);
    }
    if (u < 0x85) {
        return false;
    }
    return u == 0x85 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 ||
           u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000;
}

// What the reader skips after a quoted value: comma, space, tab .. carriage return.
inline bool IsSeparator(wchar_t c)
{
    const std::uint32_t u = Unit(c);
    return u == L',' || u == L' ' || (u >= 0x09 && u <= 0x0D);
}

inline std::wstring_view Trim(std::wstring_view s)
{
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && IsWhiteSpace(s[begin])) {
        ++begin;
    }
    while (end > begin && IsWhiteSpace(s[end - 1])) {
        --end;
    }
    return s.substr(begin, end - begin);
}

}  // namespace packet_chars

}  // namespace agent
