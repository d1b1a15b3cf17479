// The texts that name a failure by its Windows error code. Each keeps the exact form that the
// logs and messages built from it have always had.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "win/UniqueResource.h"

namespace kzwin {

// The system's description of a Win32 error as the system gives it, line break included; empty
// when the system has none.
inline std::wstring SystemErrorText(DWORD error)
{
    UniqueLocalMemory buffer;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
    const wchar_t* text = static_cast<const wchar_t*>(buffer.get());
    if (n == 0 || text == nullptr) {
        return std::wstring();
    }
    return std::wstring(text, n);
}

// The same without its trailing line break; nothing when the system has no description.
inline std::optional<std::wstring> SystemErrorMessage(DWORD error)
{
    std::wstring message = SystemErrorText(error);
    if (message.empty()) {
        return std::nullopt;
    }
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    return message;
}

// "Windows error 5": the form the scan-and-fix engines put into their results.
inline std::wstring WindowsErrorText(DWORD error)
{
    return L"Windows error " + std::to_wstring(error);
}

// "error 5: Access denied." (the system's description where it has one, else "error 5").
inline std::wstring ErrorText(DWORD error)
{
    std::wstring result = L"error " + std::to_wstring(error);
    if (const std::optional<std::wstring> message = SystemErrorMessage(error)) {
        result += L": " + *message;
    }
    return result;
}

// "what (0x80090326)": a status or HRESULT in eight hexadecimal digits.
inline std::string WithStatusCode(const char* what, unsigned long status)
{
    char code[24];
    std::snprintf(code, sizeof code, " (0x%08lX)", status);
    return what + std::string(code);
}

// "what (error 5)".
inline std::string WithErrorCode(const char* what, unsigned long error)
{
    return what + std::string(" (error ") + std::to_string(error) + ")";
}

}  // namespace kzwin
