#include "Basekit.h"

namespace {

const wchar_t kPolicyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kSasValue[] = L"SoftwareSASGeneration";
// Policy bits: 1 = services may generate the sequence, 2 = ease-of-access applications may.
const DWORD kServicesBit = 1;

}  // namespace

bool RegistryUtils::EnableSoftwareSecureAttentionSequence()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    DWORD current = 0;
    DWORD type = 0;
    DWORD size = sizeof current;
    if (RegQueryValueExW(key, kSasValue, nullptr, &type, reinterpret_cast<BYTE*>(&current), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof current) {
        current = 0;
    }
    DWORD wanted = (current & 2) | kServicesBit;
    bool ok = true;
    if (current != wanted || type != REG_DWORD) {
        ok = RegSetValueExW(key, kSasValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted),
                            sizeof wanted) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
}
