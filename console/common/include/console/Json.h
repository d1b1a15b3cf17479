// Text conversions at the console's edges: UTF-8 inside and in JSON, UTF-16 in the agent's
// packet codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

std::string Utf8FromWide(std::wstring_view text);
// Invalid UTF-8 becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
// Whether text is valid UTF-8 (JSON output must be).
bool IsValidUtf8(std::string_view text);
// Decodes the code point at i and moves i past it; on an invalid byte returns false and moves i
// by one.
bool DecodeUtf8(std::string_view text, std::size_t& i, std::uint32_t& cp);
// The longest prefix of text of at most max bytes that does not split a UTF-8 sequence (invalid
// bytes count as one character each).
std::string_view Utf8Prefix(std::string_view text, std::size_t max);
// Text kept to its first max code points (characters of a name, not bytes).
std::string Utf8Truncate(std::string_view text, std::size_t maxCodePoints);
// The first code point of text as UTF-8 (empty for empty text; an invalid byte gives U+FFFD).
std::string Utf8First(std::string_view text);

}  // namespace console
