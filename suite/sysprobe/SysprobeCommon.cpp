#include "SysprobeCommon.h"

#include <mutex>
#include <vector>

#include "BoundedCache.h"

namespace sysprobe {

namespace {

struct VersionStrings {
    std::uint64_t lastWrite = 0;
    std::uint64_t size = 0;
    std::wstring company, description;
};

// Version resources of the files asked about: reading one takes the file apart, checking its
// time stamp is one cheap call. Enough entries for every image of a busy machine.
constexpr std::size_t kVersionCacheEntries = 512;
std::mutex g_versionMutex;
BoundedCache<std::wstring, VersionStrings>& VersionCache()
{
    static auto* cache = new BoundedCache<std::wstring, VersionStrings>(kVersionCacheEntries);
    return *cache;
}

}  // namespace

void ReadVersionStrings(const std::wstring& path, std::wstring& company, std::wstring& description)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return;

    // Try the resource's own language/code page first, then the common English ones.
    std::vector<std::pair<WORD, WORD>> candidates;
    struct LangCodePage {
        WORD lang, codePage;
    }* translations = nullptr;
    UINT len = 0;
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                       &len) &&
        translations) {
        for (UINT i = 0; i < len / sizeof(LangCodePage); ++i)
            candidates.emplace_back(translations[i].lang, translations[i].codePage);
    }
    candidates.emplace_back(0x0409, 0x04B0);
    candidates.emplace_back(0x0409, 0x04E4);

    auto query = [&](const wchar_t* field, std::wstring& out) {
        for (const auto& [lang, cp] : candidates) {
            wchar_t sub[96];
            swprintf(sub, 96, L"\\StringFileInfo\\%04x%04x\\%ls", lang, cp, field);
            wchar_t* value = nullptr;
            UINT valueLen = 0;
            if (VerQueryValueW(block.data(), sub, reinterpret_cast<void**>(&value), &valueLen) && value &&
                valueLen > 0) {
                out.assign(value, wcsnlen(value, valueLen));
                return;
            }
        }
    };
    query(L"CompanyName", company);
    query(L"FileDescription", description);
}

void ReadVersionStringsCached(const std::wstring& path, std::wstring& company, std::wstring& description)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
        // Not a file name as given (a bare name is looked up the way modules are): not cached.
        ReadVersionStrings(path, company, description);
        return;
    }
    VersionStrings fresh;
    fresh.lastWrite = (std::uint64_t(attributes.ftLastWriteTime.dwHighDateTime) << 32) |
                      attributes.ftLastWriteTime.dwLowDateTime;
    fresh.size = (std::uint64_t(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    {
        std::lock_guard<std::mutex> guard(g_versionMutex);
        if (const VersionStrings* known = VersionCache().Find(path)) {
            if (known->lastWrite == fresh.lastWrite && known->size == fresh.size) {
                company = known->company;
                description = known->description;
                return;
            }
        }
    }
    // Read outside the lock: other callers need not wait for this file.
    ReadVersionStrings(path, fresh.company, fresh.description);
    company = fresh.company;
    description = fresh.description;
    std::lock_guard<std::mutex> guard(g_versionMutex);
    VersionCache().Put(path, std::move(fresh));
}

}  // namespace sysprobe
