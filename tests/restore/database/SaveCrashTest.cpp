// Kills a process again and again while it saves a large table, and checks that a load
// afterwards always yields one of the two tables it saves, whole.
#include "Database.h"
#include "DatabaseFile.h"

#include <windows.h>

#include "win/UniqueResource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

namespace restore {
namespace {

// About 3.8 MB per save: each save takes long enough for kills to land inside it.
constexpr int kRecords = 20000;

std::wstring ProgramDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return DirectoryPart(std::wstring(path, n));
}

TEST(SaveCrash, LoadAfterAKillYieldsTheOldOrTheNewSetWhole)
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring dir = std::wstring(base) + L"kzstore_crash_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring path = dir + L"\\FileRestore.dat";
    const std::wstring looper = ProgramDirectory() + L"kzstore_save_looper.exe";
    ASSERT_NE(GetFileAttributesW(looper.c_str()), INVALID_FILE_ATTRIBUTES) << "looper not built";

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(0, 600);
    const std::wstring readyName = L"kzstore_looper_ready_" + std::to_wstring(GetCurrentProcessId());
    const kzwin::UniqueHandle readyOwner(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    ASSERT_TRUE(readyOwner);
    HANDLE ready = readyOwner.get();
    int sawFirst = 0, sawSecond = 0, tempLeft = 0;
    for (int round = 0; round < 25; ++round) {
        ResetEvent(ready);
        std::wstring command =
            L"\"" + looper + L"\" \"" + path + L"\" " + std::to_wstring(kRecords) + L" " + readyName;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(looper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &pi));
        ASSERT_EQ(WaitForSingleObject(ready, 120000), WAIT_OBJECT_0) << "looper did not start";
        Sleep(static_cast<DWORD>(delay(random)));
        const kzwin::UniqueHandle thread(pi.hThread);
        const kzwin::UniqueHandle process(pi.hProcess);
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), INFINITE);

        if (GetFileAttributesW((path + L".tmp").c_str()) != INVALID_FILE_ATTRIBUTES) {
            ++tempLeft;  // killed between writing and the final move
        }
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesW((path + L".tmp").c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;  // killed before its first save
        }
        HeldFileTable table;
        std::atomic<std::uint32_t> minutes{0};
        std::vector<std::wstring> log;
        ASSERT_TRUE(LoadDatabase(path, table, minutes, [&](const std::wstring& l) { log.push_back(l); }));
        const std::uint32_t m = minutes.load();
        ASSERT_TRUE(m == 11 || m == 22) << "round " << round << ": hold time " << m;
        const std::size_t expected = m == 11 ? kRecords : kRecords + 500;
        const std::int64_t tag = m == 11 ? 1 : 2;
        ASSERT_EQ(table.size(), expected) << "round " << round;
        for (const auto& [key, r] : table) {
            ASSERT_EQ(r.ExpiryTime, tag) << "round " << round << ": records of two saves mixed";
        }
        // A recovery from the temp file would be logged; with an existing database it never applies.
        EXPECT_TRUE(log.empty()) << "round " << round << ": " << log.size() << " log lines";
        (m == 11 ? sawFirst : sawSecond)++;
    }
    std::printf("loads: first set %d, second set %d; kills that left a temp file: %d\n", sawFirst, sawSecond,
                tempLeft);
    EXPECT_EQ(sawFirst + sawSecond, 25);
    DeleteFileW(path.c_str());
    DeleteFileW((path + L".tmp").c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace restore
