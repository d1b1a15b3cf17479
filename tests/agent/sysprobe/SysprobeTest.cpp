/*
 * Checks WmiManager against the machine the tests run on. Real figures cannot be known beforehand,
 * so the tests ask for ranges, for relations between values, or for things they put in place
 * themselves: a Run entry, a busy thread, a started program. Process shares and new processes show
 * up only after the sampler has looked again, so those tests poll with a time limit instead of
 * asking once.
 */
#include <gtest/gtest.h>

#include "WmiManager.h"

TEST(SysprobeUtilization, CpuAndMemoryComeFromTheSystem)
{
    WmiManager* wmi = WmiManager::Instance();
    for (int i = 0; i < 2; ++i) {
        // 999 lies outside the allowed range, so a call that leaves a value unwritten fails the
        // checks below.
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

#include "win/UniqueResource.h"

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
    // For example 10.0.19045 must go with a Build() of 19045.
    EXPECT_EQ(version.substr(version.rfind(L'.') + 1), os.Build());
    EXPECT_TRUE(os.Architecture() == L"32-bit" || os.Architecture() == L"64-bit") << os.Architecture();
}

TEST(SysprobeProcesses, ListsThisProcessAndTheIdleEntry)
{
    std::vector<std::shared_ptr<WmiProcess>> list;
    WmiManager::Instance()->GetProcessList(list);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The + 1 steps over the backslash, since the process list holds names without a folder.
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
    kzwin::UniqueKey key;
    // Opens the Run key, or creates it for an account that has none yet. KEY_SET_VALUE is enough
    // both to write the value and to delete it.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    // The size is in bytes and includes the terminator, as REG_SZ data should.
    ASSERT_EQ(RegSetValueExW(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                             sizeof(command)),
              ERROR_SUCCESS);

    std::vector<std::shared_ptr<WmiStartupCommand>> list;
    WmiManager::Instance()->GetStartupApplicationList(list);
    // Deleted before the checks: a failed ASSERT returns at once and would otherwise leave an
    // entry that starts notepad at the next logon.
    RegDeleteValueW(key.get(), valueName);
    key.reset();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Name() == valueName; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ((*it)->Command(), command);
    // The search above stops at the first hit, so the count is what would reveal an entry listed
    // twice.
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

    // A file that does not exist shows only in the empty fields; the test expects no other sign of
    // it.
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
    // Must be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(c, volumes.end());
    const WmiStorageVolume& v = **c;
    EXPECT_GT(v.VolumeSize(), 0u);
    EXPECT_LE(v.FreeSpace(), v.VolumeSize());
    // The percentage is rounded down: 50 free of 120 gives 5000 / 120 = 41.
    EXPECT_EQ(v.PercentFreeSpace(), uint32_t(v.FreeSpace() * 100 / v.VolumeSize()));
    // The value must be negative, which no real percentage can be.
    EXPECT_LT(v.PercentFragmentation(), 0);
}

#include <atomic>
#include <thread>

namespace {

std::wstring Lower(std::wstring s)
{
    for (auto& c : s) c = towlower(c);
    return s;
}

std::wstring SelfName()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return Lower(wcsrchr(self, L'\\') + 1);
}

// Share of this test program in the latest process list (0 when it is not listed).
std::uint32_t OwnShare()
{
    std::vector<std::shared_ptr<WmiProcess>> list;
    WmiManager::Instance()->GetProcessList(list);
    // Takes the first entry with this name; shares of several copies of the program are not added
    // up.
    for (const auto& p : list)
        if (Lower(p->ProcessName()) == SelfName()) return p->PercentProcessorTime();
    return 0;
}

}  // namespace

TEST(SysprobeProcesses, SharesFollowTheLastWindowOfTheSampler)
{
    OwnShare();  // the sampler runs from the first request on
    // A busy thread: within a few windows this process's share of the last window is a good part
    // of one processor (the machine may be busy with other work too, so not all of it).
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        // volatile makes each addition a real read and write, so the loop stays busy work.
        volatile unsigned x = 0;
        while (!stop) x = x + 1;
    });
    std::uint32_t busiest = 0;
    // Up to 100 looks 100 ms apart, about 10 s, ending early once a share of 20 is seen. Early
    // looks may still show a window from before the thread started, so the highest value is kept.
    for (int i = 0; i < 100 && busiest < 20; ++i) {
        busiest = std::max(busiest, OwnShare());
        Sleep(100);
    }
    stop = true;
    // No ASSERT may stand between the start of the thread and this join: it would return with the
    // thread still joinable, and destroying such a std::thread ends the whole program.
    spinner.join();
    EXPECT_GE(busiest, 20u);

    // Once it is idle again, a later window shows it nearly idle: the figure is not an average
    // since the process started.
    std::uint32_t calmest = 1000;
    for (int i = 0; i < 100 && calmest > 10; ++i) {
        calmest = std::min(calmest, OwnShare());
        Sleep(100);
    }
    EXPECT_LE(calmest, 10u);

    uint32_t user = 999, kernel = 999, total = 999;
    WmiManager::Instance()->GetCpuUsage(user, kernel, total);
    EXPECT_LE(total, 100u);
}

TEST(SysprobeProcesses, AProcessStartedLaterIsListed)
{
    OwnShare();
    // A program of a name nothing else runs under, started suspended so it stays until ended.
    wchar_t system[MAX_PATH], temp[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    GetTempPathW(MAX_PATH, temp);
    const std::wstring source = std::wstring(system) + L"\\cmd.exe";
    const std::wstring copy = std::wstring(temp) + L"kzsampled.exe";
    // FALSE lets the copy replace one left behind by an earlier run.
    ASSERT_TRUE(CopyFileW(source.c_str(), copy.c_str(), FALSE));
    std::wstring command = L"\"" + copy + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own modifiable
    // buffer.
    ASSERT_TRUE(CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    const kzwin::UniqueHandle process(pi.hProcess);
    const kzwin::UniqueHandle thread(pi.hThread);
    bool listed = false;
    // 300 looks 100 ms apart make about 30 s, room for three of those searches.
    for (int i = 0; i < 300 && !listed; ++i) {  // new processes are looked for every 10 s
        std::vector<std::shared_ptr<WmiProcess>> list;
        WmiManager::Instance()->GetProcessList(list);
        for (const auto& p : list)
            if (Lower(p->ProcessName()) == L"kzsampled.exe") listed = true;
        if (!listed) Sleep(100);
    }
    // Windows does not delete the file of a running program, so the process is ended and waited
    // for first. The check comes last, so the cleanup happens whether or not the process was
    // listed.
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 5000);
    DeleteFileW(copy.c_str());
    EXPECT_TRUE(listed);
}
