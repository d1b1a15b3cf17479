// Fixed volumes with their size and free space.
#include <windows.h>

#include "WmiManager.h"

void WmiManager::GetVolumeInfo(std::vector<std::shared_ptr<WmiStorageVolume>>& volumes)
{
    // Room for 26 roots of 4 characters each ("C:\" and its null), the closing null and one more.
    wchar_t drives[4 * 26 + 2] = {};
    DWORD len = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives)), drives);
    // A result larger than the buffer is the size needed, not a length written.
    if (len == 0 || len > std::size(drives)) return;
    // No "insert a disk" dialogs for empty removable drives.
    UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
    // The roots follow one another, each with its own null; an empty one ends the list.
    for (const wchar_t* root = drives; *root; root += wcslen(root) + 1) {
        if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
        ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
        if (!GetDiskFreeSpaceExW(root, &freeToCaller, &total, &totalFree)) continue;
        auto volume = std::make_shared<WmiStorageVolume>();
        volume->SetVolumeName(std::wstring(root, 2));  // "C:"
        volume->SetVolumeSize(total.QuadPart);
        volume->SetFreeSpace(totalFree.QuadPart);
        // Rounded down: 50 free of 120 gives 41. A size of 0 gives 0 instead of a division by
        // zero.
        volume->SetPercentFreeSpace(
            total.QuadPart ? static_cast<uint32_t>(totalFree.QuadPart * 100 / total.QuadPart) : 0);
        volumes.push_back(std::move(volume));
    }
    // The error mode belongs to the whole process, so the loop must not return before this.
    SetErrorMode(oldMode);
}
