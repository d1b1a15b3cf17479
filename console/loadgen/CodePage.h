// The ANSI code page the simulated agents write and read, as the real agent's system would:
// Windows-1252 by default, ISO-8859-1 and UTF-8 for servers set up otherwise. Characters a
// single-byte code page cannot represent become '?', the system's default character (the
// system's best-fit mappings, such as a letter without its accent, are not reproduced).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

class CodePage {
public:
    enum class Kind { kWindows1252, kLatin1, kUtf8 };

    // 1252, 28591 or 65001; nothing for any other number.
    static std::optional<CodePage> FromNumber(unsigned number);

    explicit CodePage(Kind kind = Kind::kWindows1252) : kind_(kind) {}
    Kind kind() const { return kind_; }
    unsigned Number() const;

    std::string Encode(std::wstring_view text) const;
    // Every byte of the single-byte code pages has a character; a broken UTF-8 sequence gives U+FFFD.
    std::wstring Decode(std::string_view bytes) const;

private:
    Kind kind_;
};

// One character of Windows-1252: its byte, or nothing when the code page lacks it.
std::optional<unsigned char> Windows1252Byte(char32_t c);
// The character of one Windows-1252 byte. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value, as Windows does.
char32_t Windows1252Char(unsigned char b);

}  // namespace loadgen
