/*
 * Cleans a machine name and builds the key under which spellings differing only in case match.
 * Cleaning takes wide characters, trims the ends, and refuses a name that is then empty or holds a
 * control or format character. The key is built from UTF-8 bytes without validating them, and
 * nothing is kept between calls.
 */
#include "console/MachineName.h"

#include <cstdint>

namespace console {
namespace {

bool IsWhiteSpace(std::uint32_t u)
{
    if (u <= 0x20) return u == 0x20 || (u >= 0x09 && u <= 0x0D);
    return u == 0x85 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 ||
           u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000;
}

bool IsControlOrFormat(std::uint32_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || (u >= 0x200B && u <= 0x200F) ||
           (u >= 0x202A && u <= 0x202E) || (u >= 0x2060 && u <= 0x2064) || u == 0xFEFF;
}

std::uint32_t Fold(std::uint32_t u)
{
    if (u >= 'A' && u <= 'Z') return u + 0x20;
    // 0xD7 is the multiplication sign; adding 0x20 would turn it into the division sign, 0xF7.
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return u + 0x20;
    switch (u) {
        case 0x152:
        case 0x160:
        case 0x17D:
            return u + 1;
        // The lower case of 0x178 lies back in Latin-1, so neither offset fits.
        case 0x178:
            return 0xFF;
        default:
            return u;
    }
}

void PutUtf8(std::string& out, std::uint32_t u)
{
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

}  // namespace

std::optional<std::wstring> CleanMachineName(std::wstring_view name)
{
    std::size_t begin = 0, end = name.size();
    while (begin < end && IsWhiteSpace(static_cast<std::uint32_t>(name[begin]))) ++begin;
    while (end > begin && IsWhiteSpace(static_cast<std::uint32_t>(name[end - 1]))) --end;
    if (begin == end) return std::nullopt;
    // Runs after trimming, so a tab at either end is dropped but one inside refuses the name.
    for (std::size_t i = begin; i < end; ++i)
        if (IsControlOrFormat(static_cast<std::uint32_t>(name[i]))) return std::nullopt;
    return std::wstring(name.substr(begin, end - begin));
}

std::string MachineNameKey(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Only one- and two-byte sequences can hold a letter that folds; longer ones are copied.
        if (b < 0x80) {
            out.push_back(static_cast<char>(Fold(b)));
            ++i;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            // Bytes C3 89 give (3 << 6) | 9 = 0xC9, which folds to 0xE9 and is written as C3 A9.
            const std::uint32_t u = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            // C1 81 decodes to 0x41; folding it would give the same key as a plain "a".
            if (u >= 0x80) {
                PutUtf8(out, Fold(u));
            } else {
                out.append(s.substr(i, 2));  // an overlong form is not UTF-8: kept as it came
            }
            i += 2;
        } else {
            // Advances one byte, so a stray or cut-off sequence passes through unchanged and
            // cannot stall the loop.
            out.push_back(s[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace console
