#include "SysprobeCommon.h"

#include <vector>

namespace sysprobe {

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

}  // namespace sysprobe
