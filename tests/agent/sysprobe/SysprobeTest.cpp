#include <gtest/gtest.h>

#include "WmiManager.h"

TEST(SysprobeUtilization, CpuAndMemoryComeFromTheSystem)
{
    WmiManager* wmi = WmiManager::Instance();
    for (int i = 0; i < 2; ++i) {
        uint32_t user = 999, kernel = 999, total = 999;
        wmi->GetCpuUsage(user, kernel, total);
        EXPECT_LE(total, 100u);
        EXPECT_LE(user, total);
        EXPECT_LE(kernel, total);
    }
    uint32_t available = 0, visible = 0;
    wmi->GetAvailableMemory(available);
    wmi->GetVisibleMemory(visible);
    EXPECT_GT(visible, 0u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, visible);
}

#include <windows.h>

#include <algorithm>
#include <cwctype>

TEST(SysprobeSystem, ProcessorAndOperatingSystem)
{
    WmiProcessor cpu;
    WmiManager::Instance()->GetProcessorInfo(cpu);
    EXPECT_FALSE(cpu.Name().empty());
    EXPECT_GT(cpu.CoreCount(), 0u);
    EXPECT_GE(cpu.ClockSpeed(), 0);

    WmiOperatingSystem os;
    WmiManager::Instance()->GetOsInformation(os);
    EXPECT_FALSE(os.Name().empty());
    // The version is "major.minor.build" and ends in the build number.
    std::wstring version = os.Version();
    ASSERT_EQ(std::count(version.begin(), version.end(), L'.'), 2) << version;
    EXPECT_EQ(version.substr(version.rfind(L'.') + 1), os.Build());
    EXPECT_TRUE(os.Architecture() == L"32-bit" || os.Architecture() == L"64-bit") << os.Architecture();
}

TEST(SysprobeProcesses, ListsThisProcessAndTheIdleEntry)
{
    std::vector<std::shared_ptr<WmiProcess>> list;
    WmiManager::Instance()->GetProcessList(list);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring selfName = wcsrchr(self, L'\\') + 1;
    auto lower = [](std::wstring s) {
        for (auto& c : s) c = towlower(c);
        return s;
    };
    bool foundSelf = false, foundIdle = false;
    for (const auto& p : list) {
        if (lower(p->ProcessName()) == lower(selfName)) foundSelf = true;
        if (p->ProcessName() == L"Idle") foundIdle = true;
    }
    EXPECT_TRUE(foundSelf);
    EXPECT_TRUE(foundIdle);
}

TEST(SysprobeProcesses, StartupCommandsComeFromTheRunKeyAndFileInfoFromVersionResources)
{
    const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const wchar_t* valueName = L"KZSysprobeTestEntry";
    const wchar_t command[] = L"\"C:\\windows\\system32\\notepad.exe\" /min";
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof(command)),
        ERROR_SUCCESS);

    std::vector<std::shared_ptr<WmiStartupCommand>> list;
    WmiManager::Instance()->GetStartupApplicationList(list);
    RegDeleteValueW(key, valueName);
    RegCloseKey(key);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Name() == valueName; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ((*it)->Command(), command);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& e) { return e->Name() == valueName; }),
              1);

    wchar_t kernel32[MAX_PATH];
    GetSystemDirectoryW(kernel32, MAX_PATH);
    wcscat(kernel32, L"\\kernel32.dll");
    ProcessInfo info;
    WmiManager::Instance()->GetProcessFileInfo(kernel32, info);
    EXPECT_FALSE(info.Description().empty());
    ProcessInfo blankEnded;  // as a startup command cut before its switches leaves it
    WmiManager::Instance()->GetProcessFileInfo(std::wstring(kernel32) + L" ", blankEnded);
    EXPECT_EQ(blankEnded.Description(), info.Description());

    ProcessInfo missing;
    WmiManager::Instance()->GetProcessFileInfo(L"C:\\no\\such\\file.exe", missing);
    EXPECT_TRUE(missing.Description().empty());
    EXPECT_TRUE(missing.CompanyName().empty());
}

TEST(SysprobeVolumes, SystemVolumeWithConsistentFigures)
{
    std::vector<std::shared_ptr<WmiStorageVolume>> volumes;
    WmiManager::Instance()->GetVolumeInfo(volumes);
    auto c =
        std::find_if(volumes.begin(), volumes.end(), [](const auto& v) { return v->VolumeName() == L"C:"; });
    ASSERT_NE(c, volumes.end());
    const WmiStorageVolume& v = **c;
    EXPECT_GT(v.VolumeSize(), 0u);
    EXPECT_LE(v.FreeSpace(), v.VolumeSize());
    EXPECT_EQ(v.PercentFreeSpace(), uint32_t(v.FreeSpace() * 100 / v.VolumeSize()));
    EXPECT_LT(v.PercentFragmentation(), 0);
}
