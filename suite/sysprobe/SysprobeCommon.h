// Small Win32 helpers shared by the query files of the library.
#pragma once

#include <windows.h>

#include <string>

#include "win/Registry.h"
#include "win/UniqueResource.h"

namespace sysprobe {

using kzwin::UniqueHandle;
using kzwin::UniqueKey;

// A REG_SZ / REG_EXPAND_SZ value as stored (not expanded); empty when absent.
inline std::wstring ReadRegString(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view = 0)
{
    std::wstring value;
    (void)kzwin::ReadString(root, subkey, name, value, view);  // absent: empty
    return value;
}
inline bool ReadRegDword(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD& out, REGSAM view = 0)
{
    return kzwin::ReadDword(root, subkey, name, out, view) == ERROR_SUCCESS;
}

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
