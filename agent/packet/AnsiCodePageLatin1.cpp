// Native stand-in for AnsiCodePage.h (fuzz build): ISO-8859-1, '?' beyond it.
#include "AnsiCodePage.h"

#include <cstdint>

namespace agent {

// Converts one unit to one byte and back, so the length is kept and only units above 0xFF are
// lost.
std::string AnsiFromWide(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint32_t>(c);
        bytes.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return bytes;
}

std::wstring WideFromAnsi(std::string_view bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    for (const char b : bytes) {
        // Without the unsigned step, byte 0xE9 in a signed char would sign-extend instead of
        // giving U+00E9.
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
    }
    return text;
}

}  // namespace agent
