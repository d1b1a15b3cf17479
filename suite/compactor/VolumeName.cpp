/*
 * Reduces a drive name to its upper-case letter by checking length and each position: "d:\" gives
 * 'D', while "D:x" and an empty name give 0.
 */
#include "VolumeName.h"

namespace compactor {

wchar_t DriveLetterOf(const std::wstring& name)
{
    if (name.empty() || name.size() > 3) return 0;
    wchar_t c = name[0];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c < L'A' || c > L'Z') return 0;
    if (name.size() >= 2 && name[1] != L':') return 0;
    if (name.size() == 3 && name[2] != L'\\') return 0;
    return c;
}

}  // namespace compactor
