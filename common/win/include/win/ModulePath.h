// Full path and folder of a loaded module (the executable by default), of any length. The folder
// never ends in a backslash; callers add one before a file name.
#pragma once

#include <windows.h>

#include <string>

namespace kzwin {

// Empty when the path cannot be read (GetLastError tells why).
inline std::wstring ModulePath(HMODULE module = nullptr)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A full buffer means the path was cut short: try again with more room.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Everything before the last separator; empty when there is none.
inline std::wstring FolderOf(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

inline std::wstring ModuleFolder(HMODULE module = nullptr)
{
    return FolderOf(ModulePath(module));
}

// The system folder (GetSystemDirectoryW), of any length, without a trailing backslash; empty when
// it cannot be read. Programs of the system are started from here by full path, never found
// through the current folder or PATH.
inline std::wstring SystemFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = ::GetSystemDirectoryW(&path[0], static_cast<UINT>(path.size()));
        if (n == 0) {
            return {};
        }
        // Too small a buffer: n is the size needed, terminator included.
        if (n < path.size()) {
            path.resize(n);
            while (!path.empty() && path.back() == L'\\') {
                path.pop_back();
            }
            return path;
        }
        path.resize(n);
    }
}

// The module that contains an address: a library finds its own file this way.
inline HMODULE ModuleOfAddress(const void* address)
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace kzwin
