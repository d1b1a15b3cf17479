// Reading registry values and enumerating keys, once for the suite. Functions return the
// registry's status code (ERROR_SUCCESS when the value was read); a value of another type than
// asked for gives ERROR_UNSUPPORTED_TYPE.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "win/UniqueResource.h"

namespace kzwin {

// Opens subkey of root for reading. view may add KEY_WOW64_64KEY or KEY_WOW64_32KEY.
[[nodiscard]] inline LONG OpenKeyForRead(HKEY root, const wchar_t* subkey, UniqueKey& key, REGSAM view = 0)
{
    return ::RegOpenKeyExW(root, subkey, 0, KEY_READ | view, key.put());
}

// A REG_SZ or REG_EXPAND_SZ value as stored (not expanded), without its terminating nulls.
// type, when given, receives which of the two it was.
[[nodiscard]] inline LONG ReadString(HKEY key, const wchar_t* valueName, std::wstring& out,
                                     DWORD* type = nullptr)
{
    out.clear();
    DWORD valueType = 0;
    DWORD bytes = 0;
    LONG status = ::RegQueryValueExW(key, valueName, nullptr, &valueType, nullptr, &bytes);
    // The value may grow between the two reads: ask again with the new size.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 4; ++attempt) {
        if (valueType != REG_SZ && valueType != REG_EXPAND_SZ) {
            return ERROR_UNSUPPORTED_TYPE;
        }
        std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = ::RegQueryValueExW(key, valueName, nullptr, &valueType, reinterpret_cast<BYTE*>(&buffer[0]),
                                    &size);
        if (status == ERROR_MORE_DATA) {
            bytes = size;
            status = ERROR_SUCCESS;
            continue;
        }
        if (status != ERROR_SUCCESS) {
            break;
        }
        if (valueType != REG_SZ && valueType != REG_EXPAND_SZ) {
            return ERROR_UNSUPPORTED_TYPE;
        }
        buffer.resize(size / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0') {
            buffer.pop_back();
        }
        out = std::move(buffer);
        if (type != nullptr) {
            *type = valueType;
        }
        return ERROR_SUCCESS;
    }
    return status == ERROR_SUCCESS ? ERROR_MORE_DATA : status;
}

[[nodiscard]] inline LONG ReadDword(HKEY key, const wchar_t* valueName, DWORD& out)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LONG status =
        ::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (status == ERROR_MORE_DATA) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != REG_DWORD || size != sizeof(value)) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    out = value;
    return ERROR_SUCCESS;
}

// The same two reads on a subkey of root.
[[nodiscard]] inline LONG ReadString(HKEY root, const wchar_t* subkey, const wchar_t* valueName,
                                     std::wstring& out, REGSAM view = 0)
{
    out.clear();
    UniqueKey key;
    const LONG status = ::RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put());
    return status != ERROR_SUCCESS ? status : ReadString(key.get(), valueName, out);
}

[[nodiscard]] inline LONG ReadDword(HKEY root, const wchar_t* subkey, const wchar_t* valueName, DWORD& out,
                                    REGSAM view = 0)
{
    UniqueKey key;
    const LONG status = ::RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put());
    return status != ERROR_SUCCESS ? status : ReadDword(key.get(), valueName, out);
}

struct ValueEntry {
    std::wstring Name;
    DWORD Type = REG_NONE;
};

// The names of a key's subkeys, in the registry's order. An entry that cannot be read is
// skipped; any other failure ends the list there (it would fail again for every index).
inline std::vector<std::wstring> SubkeyNames(HKEY key)
{
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];  // a key name has at most 255 characters
        DWORD length = 256;
        const LONG status = ::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_SUCCESS) {
            names.emplace_back(name, length);
        } else if (status != ERROR_MORE_DATA) {
            break;
        }
    }
    return names;
}

// The names and types of a key's values, in the registry's order; failures as for SubkeyNames.
inline std::vector<ValueEntry> Values(HKEY key)
{
    std::vector<ValueEntry> values;
    std::vector<wchar_t> name(16384);  // a value name has at most 16383 characters
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        const LONG status =
            ::RegEnumValueW(key, index, name.data(), &length, nullptr, &type, nullptr, nullptr);
        if (status == ERROR_SUCCESS) {
            values.push_back({std::wstring(name.data(), length), type});
        } else if (status != ERROR_MORE_DATA) {
            break;
        }
    }
    return values;
}

inline std::vector<std::wstring> ValueNames(HKEY key)
{
    std::vector<std::wstring> names;
    for (ValueEntry& value : Values(key)) {
        names.push_back(std::move(value.Name));
    }
    return names;
}

}  // namespace kzwin
