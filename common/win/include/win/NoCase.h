// Case-insensitive text: one rule for the whole suite. On Windows each UTF-16 unit is compared
// through the system's case mapping (as the file system compares names, and "\x00e4" matches
// "\x00c4"); in the native build, used for fuzzing only, through the C library.
// Platform-free: pure code includes it without windows.h.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
// The two system functions, declared as the SDK declares them so that windows.h is not needed.
extern "C" {
__declspec(dllimport) int __stdcall CompareStringOrdinal(const wchar_t* string1, int count1,
                                                         const wchar_t* string2, int count2, int ignoreCase);
__declspec(dllimport) unsigned long __stdcall CharUpperBuffW(wchar_t* text, unsigned long length);
}
#else
#include <cwctype>
#endif

namespace kzwin {

inline std::wstring UpperCase(std::wstring_view text)
{
    std::wstring upper(text);
#ifdef _WIN32
    if (!upper.empty()) {
        ::CharUpperBuffW(&upper[0], static_cast<unsigned long>(upper.size()));
    }
#else
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
    }
#endif
    return upper;
}

inline bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
#ifdef _WIN32
    constexpr int kEqual = 2;  // CSTR_EQUAL
    return a.empty() || ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                               static_cast<int>(b.size()), 1) == kEqual;
#else
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(static_cast<std::wint_t>(a[i])) != std::towupper(static_cast<std::wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
#endif
}

}  // namespace kzwin
