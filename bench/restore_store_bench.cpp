// Store benchmarks under Wine: SaveDatabase / LoadDatabase of 100 000 records, ListHeld of
// 100 000 records to an instantly acknowledging UI, and one maintenance pass with nothing due.
//   bench_restore_store [records]
#include "Database.h"
#include "FakeStore.h"
#include "Maintenance.h"
#include "SharedPage.h"
#include "StoreWin.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

using namespace restore;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of this thread, to tell the code's cost from a busy machine's waiting.
double ThreadCpuMs()
{
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME f) {
        return ((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

HeldFileTable MakeTable(int records, std::int64_t expiry)
{
    HeldFileTable table;
    for (int i = 0; i < records; ++i) {
        test::Insert(table,
                     test::MakeRecord(L"C:\\Users\\Someone\\Documents\\Folder" + std::to_wstring(i % 100),
                                      L"file" + std::to_wstring(i) + L".txt", i, expiry));
    }
    return table;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const int records = argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 100000;
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring dir = std::wstring(base) + L"kzstore_bench_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring path = dir + L"\\FileRestore.dat";
    InProcessLock lock;

    auto t0 = Clock::now();
    HeldFileTable table = MakeTable(records, INT64_MAX / 2);
    auto t1 = Clock::now();
    std::printf("records: %d (table built in %.1f ms)\n", records, Ms(t0, t1));

    std::vector<double> saves, loads, formats, parses, saveCpu, loadCpu;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        auto a = Clock::now();
        DatabaseText text = FormatDatabase(1, table);
        auto b = Clock::now();
        formats.push_back(Ms(a, b));
        bytes = text.Bytes.size();
        HeldFileTable parsed;
        a = Clock::now();
        ParseDatabase(text.Bytes, parsed);
        b = Clock::now();
        parses.push_back(Ms(a, b));
    }
    for (int i = 0; i < 5; ++i) {
        double c = ThreadCpuMs();
        auto a = Clock::now();
        if (!SaveDatabase(path, 1, table, lock, nullptr)) std::printf("save failed\n");
        auto b = Clock::now();
        saves.push_back(Ms(a, b));
        saveCpu.push_back(ThreadCpuMs() - c);
        HeldFileTable loaded;
        std::atomic<std::uint32_t> minutes{1};
        c = ThreadCpuMs();
        a = Clock::now();
        LoadDatabase(path, loaded, minutes, nullptr);
        b = Clock::now();
        loads.push_back(Ms(a, b));
        loadCpu.push_back(ThreadCpuMs() - c);
        if (loaded.size() != table.size()) std::printf("load returned %zu records\n", loaded.size());
    }
    std::printf("file: %zu bytes\n", bytes);
    std::printf("FormatDatabase median %.1f ms, ParseDatabase median %.1f ms\n", Median(formats),
                Median(parses));
    std::printf(
        "SaveDatabase median %.1f ms wall, %.1f ms CPU; LoadDatabase median %.1f ms wall, %.1f ms CPU\n",
        Median(saves), Median(saveCpu), Median(loads), Median(loadCpu));

    // ListHeld through the real UI thread, with a client that acknowledges each page at once.
    {
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE present = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        HANDLE uiSide = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE srvSide = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<std::uint8_t> page(kSharedPageSize, 0);
        CleanupList cleanup;
        std::atomic<std::uint32_t> minutes{1};
        StoreThreadContext ctx;
        ctx.Table = &table;
        ctx.Cleanup = &cleanup;
        ctx.HeldFileLock = &lock;
        ctx.HoldMinutes = &minutes;
        ctx.StopEvent = stop;
        ctx.UiPresentEvent = present;
        ctx.UiSideEvent = uiSide;
        ctx.SrvSideEvent = srvSide;
        ctx.Page = page.data();
        std::thread ui([&] { UiCommandThread(ctx); });
        std::memset(page.data(), 0, 12);
        std::size_t pages = 0, entries = 0;
        const auto a = Clock::now();
        SetEvent(uiSide);
        for (;;) {
            if (WaitForSingleObject(srvSide, 5000) != WAIT_OBJECT_0) {
                std::printf("listing stalled\n");
                break;
            }
            ResetEvent(srvSide);
            std::uint32_t header[3];
            std::memcpy(header, page.data(), 12);
            ++pages;
            entries += header[1];
            SetEvent(uiSide);
            if (header[2] == 1) break;
        }
        const auto b = Clock::now();
        SetEvent(stop);
        ui.join();
        std::printf("ListHeld: %zu pages, %zu entries in %.1f ms: %.0f pages/s\n", pages, entries, Ms(a, b),
                    pages / (Ms(a, b) / 1000.0));
        for (HANDLE h : {stop, present, uiSide, srvSide}) CloseHandle(h);
    }

    // One maintenance pass over the whole table with nothing due: expiry walk, empty cleanup,
    // purge walk and the save.
    {
        WinStoreFileOps files;
        CleanupList cleanup;
        MaintenanceContext m{
            table, cleanup, lock, files, [] { return std::int64_t{1700000000}; }, [] { Sleep(50); }};
        std::vector<double> passes;
        for (int i = 0; i < 5; ++i) {
            const auto a = Clock::now();
            MaintenancePass(m, false, [&] { (void)SaveDatabase(path, 1, table, lock, nullptr); });
            passes.push_back(Ms(a, Clock::now()));
        }
        std::printf("maintenance pass (nothing due, save included): median %.1f ms, max %.1f ms\n",
                    Median(passes), *std::max_element(passes.begin(), passes.end()));
    }
    DeleteFileW(path.c_str());
    RemoveDirectoryW(dir.c_str());
    return 0;
}
