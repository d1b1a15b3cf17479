// Small Win32 helpers shared by the query files of the library.
#pragma once

#include <windows.h>

#include <string>

namespace sysprobe {

// Owns a registry key handle.
class UniqueKey {
public:
    UniqueKey() = default;
    explicit UniqueKey(HKEY key) : key_(key) {}
    ~UniqueKey()
    {
        if (key_) RegCloseKey(key_);
    }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    HKEY get() const { return key_; }
    HKEY* put() { return &key_; }

private:
    HKEY key_ = nullptr;
};

// Owns a kernel handle (process, snapshot).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~UniqueHandle()
    {
        if (h_) CloseHandle(h_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// A REG_SZ / REG_EXPAND_SZ value as stored (not expanded); empty when absent.
std::wstring ReadRegString(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view = 0);
bool ReadRegDword(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD& out, REGSAM view = 0);

// CompanyName and FileDescription from a file's version resource; empty when absent.
void ReadVersionStrings(const std::wstring& path, std::wstring& company, std::wstring& description);

}  // namespace sysprobe
