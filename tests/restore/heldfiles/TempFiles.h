// Temporary folders and whole-file reads and writes for the tests that use the real file system.
#pragma once

#include <windows.h>

#include "win/UniqueResource.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace restore::test {

inline std::wstring MakeTempDir()
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring dir = std::wstring(base) + L"kzstore_" + std::to_wstring(GetCurrentProcessId()) +
                             L"_" + std::to_wstring(GetTickCount()) + L"_" + std::to_wstring(rand());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

inline std::string ReadAll(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Opened for reading without sharing: as if another program held the file.
inline kzwin::UniqueFile HoldWithoutSharing(const std::wstring& path)
{
    return kzwin::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

}  // namespace restore::test
