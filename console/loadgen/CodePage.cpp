/*
 * Converts between the simulation's wide strings and the bytes on the wire in Windows-1252,
 * ISO-8859-1 or UTF-8. A CodePage carries just the chosen kind, on which Encode and Decode branch;
 * both directions of Windows-1252 share one table for 0x80 to 0x9F. Input that cannot be converted
 * does not stop the work: a substitute is written and conversion goes on with the next character
 * or byte.
 */
#include "CodePage.h"

#include <cstdint>

namespace loadgen {

namespace {

// 0x80..0x9F; the rest of the code page is ISO-8859-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr char32_t kReplacement = 0xFFFD;

// wchar_t is UTF-32 here and UTF-16 on Windows: both arrive as one code point per character
// for everything the agents send; a stray surrogate is encoded as it is (UTF-8) or as '?'.
void AppendUtf8(std::string& out, char32_t c)
{
    // The euro sign, 0x20AC, takes the three-byte branch and becomes E2 82 AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += '?';
    }
}

std::wstring DecodeUtf8(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t c = 0;
        // Smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        char32_t minimum = 0;
        if ((b & 0xE0) == 0xC0) {
            length = 2, c = b & 0x1F, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, c = b & 0x0F, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, c = b & 0x07, minimum = 0x10000;
        }
        // A length of 0 means a stray continuation byte or a lead byte from 0xF8 up. The sum
        // catches a sequence cut off by the end of the input before the loop could read past it.
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!ok || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += static_cast<wchar_t>(kReplacement);
            // Only the lead byte is given up, so valid text right behind it survives: E2 41 gives
            // U+FFFD and then 'A'.
            ++i;  // resynchronise on the next byte
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

}  // namespace

std::optional<unsigned char> Windows1252Byte(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
    // The index gives the byte: 0x2122 stands at index 25 and becomes 0x99.
    for (unsigned i = 0; i < 32; ++i) {
        if (kHigh[i] == c) return static_cast<unsigned char>(0x80 + i);
    }
    return std::nullopt;
}

char32_t Windows1252Char(unsigned char b)
{
    return (b >= 0x80 && b < 0xA0) ? static_cast<char32_t>(kHigh[b - 0x80]) : static_cast<char32_t>(b);
}

std::optional<CodePage> CodePage::FromNumber(unsigned number)
{
    switch (number) {
        case 1252:
            return CodePage(Kind::kWindows1252);
        case 28591:
            return CodePage(Kind::kLatin1);
        case 65001:
            return CodePage(Kind::kUtf8);
        default:
            return std::nullopt;
    }
}

unsigned CodePage::Number() const
{
    switch (kind_) {
        case Kind::kLatin1:
            return 28591;
        case Kind::kUtf8:
            return 65001;
        case Kind::kWindows1252:
            break;
    }
    // Returned after the switch, so that every path yields a value.
    return 1252;
}

std::string CodePage::Encode(std::wstring_view text) const
{
    std::string out;
    // Exact for the single-byte code pages, a lower bound for UTF-8, where a character can take
    // four bytes.
    out.reserve(text.size());
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(static_cast<std::uint32_t>(w));
        switch (kind_) {
            case Kind::kWindows1252: {
                const auto b = Windows1252Byte(c);
                out += b ? static_cast<char>(*b) : '?';
                break;
            }
            case Kind::kLatin1:
                out += c <= 0xFF ? static_cast<char>(c) : '?';
                break;
            case Kind::kUtf8:
                AppendUtf8(out, c);
                break;
        }
    }
    return out;
}

std::wstring CodePage::Decode(std::string_view bytes) const
{
    if (kind_ == Kind::kUtf8) return DecodeUtf8(bytes);
    std::wstring out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Where char is signed, 0xE9 would be negative and widen to the wrong character without
        // this cast.
        const auto b = static_cast<unsigned char>(ch);
        // An ISO-8859-1 byte is its own code point and needs no table.
        out += static_cast<wchar_t>(kind_ == Kind::kWindows1252 ? Windows1252Char(b) : b);
    }
    return out;
}

}  // namespace loadgen
