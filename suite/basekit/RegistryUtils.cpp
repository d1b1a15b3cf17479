/*
 * Brings the policy value to the wanted bits by reading it, computing the target and writing only
 * when the two differ or no number could be read. Failing to open or write the key returns false.
 */
#include "Basekit.h"
#include "win/Registry.h"

namespace {

const wchar_t kPolicyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kSasValue[] = L"SoftwareSASGeneration";
// Policy bits: 1 = services may generate the sequence, 2 = ease-of-access applications may.
const DWORD kServicesBit = 1;

}  // namespace

bool RegistryUtils::EnableSoftwareSecureAttentionSequence()
{
    kzwin::UniqueKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    DWORD current = 0;
    const bool isNumber = kzwin::ReadDword(key.get(), kSasValue, current) == ERROR_SUCCESS;
    if (!isNumber) {
        current = 0;
    }
    // Bit 2 survives and other bits are dropped: 2 becomes 3, 0 becomes 1, and 3 stays 3, so
    // nothing is written.
    DWORD wanted = (current & 2) | kServicesBit;
    bool ok = true;
    if (current != wanted || !isNumber) {
        ok = RegSetValueExW(key.get(), kSasValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted),
                            sizeof wanted) == ERROR_SUCCESS;
    }
    return ok;
}
