/*
 * Converts between UTF-8 and wide strings and cuts UTF-8 text without splitting a character. The
 * readers of UTF-8 share Decode, which moves the index forward even on bad input, so their loops
 * end on any bytes. The conversions replace what is invalid with U+FFFD, IsValidUtf8 rejects it,
 * and the cutting functions step over it one byte at a time.
 */
#include "console/Json.h"

namespace console {

std::string Utf8FromWide(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(text[i]);
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const std::uint32_t low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Where wchar_t has 16 bits, a surrogate pair becomes one code point: D83D DE00
                // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A surrogate still present here had no partner; encoding it would produce invalid UTF-8.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {
// Decodes one code point at i; returns false (and advances by one) on invalid input.
bool Decode(std::string_view s, std::size_t& i, std::uint32_t& cp)
{
    // The caller must ensure i < s.size(), since this byte is read unchecked.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        // For E2 82 AC the lead byte gives 2, and the two following bytes extend it to 0x82 and
        // then 0x20AC. min is the smallest value that needs this length.
        extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size()) {
            ++i;
            return false;
        }
        const unsigned char n = static_cast<unsigned char>(s[i + k]);
        if ((n & 0xC0) != 0x80) {
            // Skipping only the lead byte lets the byte that broke the sequence be read again as a
            // possible start of its own.
            ++i;
            return false;
        }
        cp = (cp << 6) | (n & 0x3F);
    }
    // Rejects overlong forms, so that each code point has one accepted encoding: C0 80 decodes to
    // 0, below its min of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += extra + 1;
    return true;
}
}  // namespace

bool DecodeUtf8(std::string_view text, std::size_t& i, std::uint32_t& cp)
{
    return Decode(text, i, cp);
}

std::wstring WideFromUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        if (!Decode(text, i, cp)) cp = 0xFFFD;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        if (!Decode(text, i, cp)) return false;
    }
    return true;
}

// Here max counts bytes. For "a" followed by a two-byte character and max 2, the second step would
// end at 3, so only "a" is returned. The result is a view into text and lives no longer than it.
std::string_view Utf8Prefix(std::string_view text, std::size_t max)
{
    if (text.size() <= max) return text;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        std::uint32_t cp = 0;
        Decode(text, next, cp);
        if (next > max) break;
        i = next;
    }
    return text.substr(0, i);
}

// The limit here counts code points, not bytes, and an invalid byte uses up one of them.
std::string Utf8Truncate(std::string_view text, std::size_t maxCodePoints)
{
    std::size_t i = 0;
    for (std::size_t n = 0; n < maxCodePoints && i < text.size(); ++n) {
        std::uint32_t cp = 0;
        Decode(text, i, cp);
    }
    return std::string(text.substr(0, i));
}

std::string Utf8First(std::string_view text)
{
    if (text.empty()) return std::string();
    std::size_t i = 0;
    std::uint32_t cp = 0;
    // An invalid first byte yields the UTF-8 bytes of U+FFFD, so the result is valid text for any
    // input.
    if (!Decode(text, i, cp)) return "\xEF\xBF\xBD";
    return std::string(text.substr(0, i));
}

}  // namespace console
