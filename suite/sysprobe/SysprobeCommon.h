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

}  // namespace sysprobe
