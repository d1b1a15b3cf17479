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
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE release()
    {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr)
    {
        if (h_) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// A REG_SZ / REG_EXPAND_SZ value as stored (not expanded); empty when absent.
std::wstring ReadRegString(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view = 0);
bool ReadRegDword(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD& out, REGSAM view = 0);

// CompanyName and FileDescription from a file's version resource; empty when absent.
void ReadVersionStrings(const std::wstring& path, std::wstring& company, std::wstring& description);

// The same through a bounded cache keyed by the path and the file's last-write time, so a file is
// read again only after it changed. Safe to call from any thread.
void ReadVersionStringsCached(const std::wstring& path, std::wstring& company, std::wstring& description);

// Path of the file a startup command starts, as far as it can be told without running it: quotes
// removed, environment variables expanded, cut before the first switch, trailing blanks dropped.
std::wstring StartupCommandFile(const std::wstring& command);

// Reads the version resources of the files the startup commands start into the cache above.
void WarmStartupFileInfo();

}  // namespace sysprobe
