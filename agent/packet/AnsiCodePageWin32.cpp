// Windows side of AnsiCodePage.h: the system's ANSI code page (CP_ACP).
#include "AnsiCodePage.h"

#include <windows.h>

#include <climits>

namespace agent {

// Each direction calls the system converter twice, to measure and then to fill, and returns an
// empty string alike for empty input, input longer than INT_MAX and a failed call.
std::string AnsiFromWide(std::wstring_view text)
{
    // The API takes an int length and fails on zero, so neither case may reach the cast below.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    // A character the code page lacks becomes its default character, never a look-alike.
    constexpr DWORD kFlags = WC_NO_BEST_FIT_CHARS;
    const int length = static_cast<int>(text.size());
    // The length is explicit, so the text needs no terminator and the count includes none.
    const int needed = WideCharToMultiByte(CP_ACP, kFlags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    const int written =
        WideCharToMultiByte(CP_ACP, kFlags, text.data(), length, bytes.data(), needed, nullptr, nullptr);
    bytes.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return bytes;
}

std::wstring WideFromAnsi(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int length = static_cast<int>(bytes.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(needed), L'\0');
    const int written = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, text.data(), needed);
    // If the second call fails, this drops the zero-filled buffer instead of returning it as text.
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

}  // namespace agent
