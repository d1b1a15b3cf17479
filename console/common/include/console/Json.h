// Text conversions at the console's edges: UTF-8 inside and in JSON, UTF-16 in the agent's
// packet codec.
#pragma once

#include <string>
#include <string_view>

namespace console {

std::string Utf8FromWide(std::wstring_view text);
// Invalid UTF-8 becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
// Whether text is valid UTF-8 (JSON output must be).
bool IsValidUtf8(std::string_view text);

}  // namespace console
