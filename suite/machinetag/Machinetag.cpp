/*
 * Builds a "name=value" identifier for the machine from the first source that yields one.
 * GetMacIDW checks the caller's buffer, asks FirstAdapterMac, turns to MachineGuid only when that
 * fails, and hands the labelled text to CopyTruncated. Both lookups leave value untouched when
 * they return false, so one string serves them in turn.
 */
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "Machinetag.h"
#include "win/Registry.h"

namespace {

bool FirstAdapterMac(std::wstring& value)
{
    // The call without a buffer only asks for the size, so ERROR_BUFFER_OVERFLOW is the answer
    // that lets the lookup go on.
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) {
        return false;
    }
    std::vector<unsigned char> storage(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_INFO*>(storage.data());
    if (GetAdaptersInfo(adapters, &size) != NO_ERROR) {
        return false;
    }
    for (IP_ADAPTER_INFO* a = adapters; a != nullptr; a = a->Next) {
        if (a->AddressLength == 0 || a->AddressLength > MAX_ADAPTER_ADDRESS_LENGTH) {
            continue;
        }
        wchar_t part[4];
        for (UINT i = 0; i < a->AddressLength; ++i) {
            swprintf(part, 4, i == 0 ? L"%02X" : L"-%02X", a->Address[i]);
            value += part;
        }
        return true;
    }
    return false;
}

bool MachineGuid(std::wstring& value)
{
    // A 32-bit process on 64-bit Windows sees the value only in the 64-bit view.
    std::wstring guid;
    DWORD type = REG_NONE;
    kzwin::UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS ||
        kzwin::ReadString(key.get(), L"MachineGuid", guid, &type) != ERROR_SUCCESS || type != REG_SZ ||
        guid.empty()) {
        return false;
    }
    value = guid;
    return true;
}

// capacity must be at least 1, which GetMacIDW checks first, or capacity - 1 would wrap to a huge
// count. With capacity 8, "MAC=00-1A" is stored as "MAC=00-" plus the terminator.
void CopyTruncated(const std::wstring& text, wchar_t* buffer, int capacity)
{
    size_t n =
        text.size() < static_cast<size_t>(capacity - 1) ? text.size() : static_cast<size_t>(capacity - 1);
    wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
}

}  // namespace

extern "C" int GetMacIDW(wchar_t* buffer, int capacity)
{
    if (buffer == nullptr || capacity <= 0) {
        return 0;
    }
    try {
        std::wstring value;
        if (FirstAdapterMac(value)) {
            CopyTruncated(L"MAC=" + value, buffer, capacity);
            return 1;
        }
        if (MachineGuid(value)) {
            CopyTruncated(L"MachineGuid=" + value, buffer, capacity);
            return 1;
        }
        CopyTruncated(L"MAC=", buffer, capacity);
    } catch (...) {
        // No C++ exception may leave through the C interface; the caller gets an empty string and
        // 0 instead.
        buffer[0] = L'\0';
    }
    return 0;
}
