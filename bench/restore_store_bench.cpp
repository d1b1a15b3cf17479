// Store benchmarks under Wine, at 100 000 records unless told otherwise:
// - the raw cost of the database's bytes: one write of them + flush + atomic replace, and one
//   read of them into memory;
// - SaveDatabase and LoadDatabase, each also as a ratio to its raw cost;
// - a maintenance pass with nothing due, after the first pass, with the held copies' identities
//   known and with none of them openable (their identities never learnt), and one after a
//   single change (ratio to SaveDatabase);
// - the driver-message thread's reply to a DeleteRequest (one every 2 ms, each announced first)
//   while a maintenance pass runs over records whose identities are not known yet;
// - ListHeld of the whole table to an instantly acknowledging UI.
//   bench_restore_store [records] [rounds] [nolist]
#include "CaptureContext.h"
#include "Database.h"
#include "DatabaseFile.h"
#include "DeleteCapture.h"
#include "DriverProtocol.h"
#include "FakeStore.h"
#include "HeldObjectFiles.h"
#include "Maintenance.h"
#include "SharedPage.h"
#include "UiCommandServer.h"
#include "win/AtomicFile.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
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

struct Figures {
    std::vector<double> Wall;
    std::vector<double> Cpu;
};

// Times `run` `rounds` times (wall and this thread's CPU).
template <typename Run>
Figures Measure(int rounds, Run run)
{
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        const double c = ThreadCpuMs();
        const auto a = Clock::now();
        run();
        f.Wall.push_back(Ms(a, Clock::now()));
        f.Cpu.push_back(ThreadCpuMs() - c);
    }
    return f;
}

void Row(const char* name, const Figures& f, const char* against = nullptr, const Figures* base = nullptr)
{
    std::printf("%-34s %8.1f %8.1f %8.1f %8.1f", name, Median(f.Wall),
                *std::min_element(f.Wall.begin(), f.Wall.end()),
                *std::max_element(f.Wall.begin(), f.Wall.end()), Median(f.Cpu));
    if (base != nullptr) {
        std::printf("   %5.2fx %s", Median(f.Wall) / Median(base->Wall), against);
    }
    std::printf("\n");
}

// The floor for a save: the same bytes written, flushed and moved over the file, without
// formatting them.
void RawWrite(const std::wstring& path, const std::string& bytes)
{
    if (kzwin::WriteFileAtomically(path, bytes, L".raw") != ERROR_SUCCESS) {
        std::printf("raw write failed\n");
    }
}

// The floor for a load: the file read in one call into a new buffer.
std::size_t RawRead(const std::wstring& path)
{
    const kzwin::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    GetFileSizeEx(file.get(), &size);
    std::string buffer(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!file || !ReadFile(file.get(), &buffer[0], static_cast<DWORD>(buffer.size()), &got, nullptr) ||
        got != buffer.size()) {
        std::printf("raw read failed\n");
    }
    return buffer.size();
}

// The driver-message side without a driver: a captured process, replies timed as they leave.
class BenchCapturePlatform final : public CapturePlatform {
public:
    std::wstring ImageNameOf(std::uint32_t) override
    {
        return L"\\Device\\HarddiskVolume1\\Windows\\System32\\cmd.exe";
    }
    std::wstring DosPathOf(const DriverNotification& n) override { return JoinDosPath(L"C:", n.Path); }
    std::wstring UpperCase(std::wstring_view text) override
    {
        std::wstring upper(text);
        CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
        return upper;
    }
    std::wstring NewHoldName() override
    {
        const std::uint8_t tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return FormatHoldName(++names_, 0xBEEF, 0x5678, tail);
    }
    void Reply(const NotificationReply&, std::size_t) override { replied = Clock::now(); }
    std::int64_t Now() override { return 1700000000; }
    void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
    void StartWorker(std::function<void(WorkerEnv&)>) override {}

    Clock::time_point replied;

private:
    std::uint32_t names_ = 0;
};

// What the capture's own file calls find: every deleted object can be read.
class CaptureFiles final : public StoreFileOps {
public:
    std::uint32_t RenameObject(const std::wstring&, const std::wstring&, const FileIdentity&,
                               FileIdentity*) override
    {
        return 0;
    }
    std::uint32_t Identify(const std::wstring&, FileIdentity* identity, std::wstring*) override
    {
        *identity = FileIdentity{true, 9, ++index_};
        return 0;
    }
    std::wstring Locate(const FileIdentity&, const std::wstring&) override { return {}; }
    bool Exists(const std::wstring&) override { return false; }
    void NotifyUpdated(const std::wstring&) override {}
    DeleteOutcome DeleteTree(const CleanupEntry&) override { return DeleteOutcome::Deleted; }

private:
    std::uint64_t index_ = 0;
};

double Percentile(std::vector<double> v, int percent)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(percent) / 100)];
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
    const int rounds = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : 7;
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring dir = std::wstring(base) + L"kzstore_bench_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring path = dir + L"\\FileRestore.dat";
    InProcessLock lock;

    auto t0 = Clock::now();
    HeldFileTable table = MakeTable(records, INT64_MAX / 2);
    auto t1 = Clock::now();
    const std::string content = FormatDatabase(1, table).Bytes;
    std::printf("records: %d (table built in %.1f ms), file: %zu bytes, %d rounds\n", records, Ms(t0, t1),
                content.size(), rounds);
    std::printf("%-34s %8s %8s %8s %8s   %s\n", "ms", "median", "min", "max", "cpu", "ratio");

    // Raw costs and the store's operations, interleaved round by round so a busy moment of the
    // machine weighs on both alike.
    Figures rawWrite, rawRead, save, saverSave, load, format, parse, loadedSave;
    DatabaseSaver service(path, nullptr);
    // The same save of a table as a load leaves it (records in one block, nodes in key order),
    // as after a restart; the table built above has its records scattered as captures leave them.
    const std::wstring loadedPath = dir + L"\\Loaded.dat";
    DatabaseSaver loadedSaver(loadedPath, nullptr);
    HeldFileTable asLoaded;
    ParseDatabase(content, asLoaded);
    for (int i = 0; i < rounds; ++i) {
        auto once = [](Figures& into, const Figures& one) {
            into.Wall.push_back(one.Wall[0]);
            into.Cpu.push_back(one.Cpu[0]);
        };
        once(rawWrite, Measure(1, [&] { RawWrite(path, content); }));
        once(rawRead, Measure(1, [&] { (void)RawRead(path); }));
        once(save, Measure(1, [&] {
                 if (!SaveDatabase(path, 1, table, lock, nullptr)) std::printf("save failed\n");
             }));
        once(saverSave, Measure(1, [&] {
                 if (service.Save(1, table, lock) != DatabaseSaver::Outcome::Saved)
                     std::printf("save failed\n");
             }));
        HeldFileTable loaded;
        once(load, Measure(1, [&] {
                 std::atomic<std::uint32_t> minutes{1};
                 LoadDatabase(path, loaded, minutes, nullptr);
             }));
        if (loaded.size() != table.size()) std::printf("load returned %zu records\n", loaded.size());
        once(format, Measure(1, [&] { (void)FormatDatabase(1, table); }));
        HeldFileTable parsed;
        once(parse, Measure(1, [&] { (void)ParseDatabase(content, parsed); }));
        once(loadedSave, Measure(1, [&] {
                 if (loadedSaver.Save(1, asLoaded, lock) != DatabaseSaver::Outcome::Saved)
                     std::printf("save failed\n");
             }));
    }
    Row("raw write + flush + replace", rawWrite);
    Row("raw read", rawRead);
    Row("SaveDatabase (new buffer)", save, "raw write", &rawWrite);
    Row("SaveDatabase (service's saver)", saverSave, "raw write", &rawWrite);
    Row("LoadDatabase", load, "raw read", &rawRead);
    Row("  FormatDatabase (in memory)", format);
    Row("  ParseDatabase (in memory)", parse);
    Row("SaveDatabase (saver, as loaded)", loadedSave, "raw write", &rawWrite);

    // Maintenance passes as the service's thread runs them: identities, expiry, cleanup, purge and
    // the save when something changed. None of the held copies exists, so none can be opened;
    // each scenario is timed after a first pass that has tried every record once.
    {
        WinStoreFileOps files;
        const auto now = [] { return std::int64_t{1700000000}; };
        const auto pause = [] { Sleep(50); };
        int unexpected = 0;
        auto idlePasses = [&](MaintenanceContext& m, HeldFileTable& t, DatabaseSaver& saver) {
            MaintenancePass(m, false, [&] { (void)saver.SaveIfChanged(1, t, lock); });  // first pass and save
            return Measure(rounds, [&] {
                MaintenancePass(m, false, [&] {
                    if (saver.SaveIfChanged(1, t, lock) != DatabaseSaver::Outcome::Unchanged) ++unexpected;
                });
            });
        };

        HeldFileTable known = MakeTable(records, INT64_MAX / 2);
        std::uint64_t index = 0;
        for (auto& entry : known) {
            entry.second.Identity = FileIdentity{true, 7, ++index};
        }
        CleanupList knownCleanup;
        MaintenanceContext mk{known, knownCleanup, lock, files, now, pause};
        DatabaseSaver knownSaver(path, nullptr);
        const Figures idleKnown = idlePasses(mk, known, knownSaver);

        CleanupList cleanup;
        MaintenanceContext m{table, cleanup, lock, files, now, pause};
        DatabaseSaver saver(path, nullptr);
        const Figures idle = idlePasses(m, table, saver);
        int n = 0;
        const Figures changed = Measure(rounds, [&] {
            // One new held file since the last pass.
            test::Insert(table, test::MakeRecord(L"C:\\Users\\Someone\\Desktop", L"new" + std::to_wstring(n),
                                                 records + n, INT64_MAX / 2));
            ++n;
            MaintenancePass(m, false, [&] {
                if (saver.SaveIfChanged(1, table, lock) != DatabaseSaver::Outcome::Saved) ++unexpected;
            });
        });
        if (unexpected != 0)
            std::printf("%d passes saved when they should not, or did not when they should\n", unexpected);
        Row("maintenance pass, nothing due", idleKnown);
        std::printf("  (identities known)\n");
        Row("maintenance pass, nothing due", idle);
        std::printf("  (no held copy can be opened)\n");
        Row("maintenance pass, one change", changed, "saver save", &saverSave);
    }

    // The driver-message thread answers a DeleteRequest every 2 ms, each announced first (so it
    // is held and recorded), while the maintenance thread runs a pass over records whose
    // identities are not known yet (as after a start; without the service's time bound, so the
    // one pass opens all of them): each reply's delay from the moment its request was due. A request the thread could not take when due waits for it, as the
    // driver's queue does. The requests change the table, so the pass ends with a save, which
    // formats the table under the lock; the requests due before it began are also shown apart.
    {
        WinStoreFileOps files;
        std::vector<double> replyMs;
        std::vector<double> beforeSaveMs;
        std::vector<double> passMs;
        std::vector<double> saveMs;
        for (int round = 0; round < rounds; ++round) {
            HeldFileTable fresh = MakeTable(records, INT64_MAX / 2);
            CleanupList cleanup;
            InProcessLock heldLock;
            InProcessLock candidateLock;
            DeleteCandidateTable candidates;
            std::atomic<std::uint32_t> minutes{1};
            CaptureFiles captureFiles;
            BenchCapturePlatform platform;
            CaptureContext capture{fresh,   candidates,   heldLock, candidateLock,
                                   minutes, captureFiles, platform, nullptr};
            MaintenanceContext m{
                fresh, cleanup, heldLock, files, [] { return std::int64_t{1700000000}; }, [] { Sleep(50); }};
            DatabaseSaver saver(path, nullptr);
            (void)saver.Save(1, fresh, heldLock);
            std::atomic<bool> passing{true};
            Clock::time_point saveStart, saveEnd;
            const auto passStart = Clock::now();
            std::thread pass([&] {
                MaintenancePass(m, false, [&] {
                    saveStart = Clock::now();
                    (void)saver.SaveIfChanged(1, fresh, heldLock);
                    saveEnd = Clock::now();
                });
                passMs.push_back(Ms(passStart, Clock::now()));
                passing = false;
            });
            std::vector<std::pair<Clock::time_point, Clock::time_point>> replies;
            const auto start = Clock::now();
            for (int i = 0; passing; ++i) {
                const auto due = start + std::chrono::milliseconds(2 * i);
                while (Clock::now() < due) {
                    std::this_thread::yield();
                }
                DriverNotification request;
                request.MessageId = static_cast<std::uint64_t>(i) + 1;
                request.ProcessId = 1;
                request.Size = 100;
                request.VolumeName = L"\\Device\\HarddiskVolume2";
                request.Path = L"\\Users\\Someone\\Desktop\\deleted" + std::to_wstring(round) + L"_" +
                               std::to_wstring(i) + L".txt";
                request.Type = NotificationType::CandidateNotice;
                HandleDeleteNotification(capture, request, NotificationType::CandidateNotice);
                request.Type = NotificationType::DeleteRequest;
                HandleDeleteNotification(capture, request, NotificationType::DeleteRequest);
                replies.emplace_back(due, platform.replied);
            }
            pass.join();
            saveMs.push_back(Ms(saveStart, saveEnd));
            for (const auto& [due, replied] : replies) {
                replyMs.push_back(Ms(due, replied));
                if (due < saveStart) {
                    beforeSaveMs.push_back(Ms(due, replied));
                }
            }
        }
        std::printf(
            "DeleteRequest reply during a pass: %zu requests, pass median %.1f ms; "
            "reply p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
            replyMs.size(), Median(passMs), Percentile(replyMs, 50), Percentile(replyMs, 99),
            *std::max_element(replyMs.begin(), replyMs.end()));
        std::printf(
            "  the %zu due before the pass's save began (save median %.1f ms): "
            "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
            beforeSaveMs.size(), Median(saveMs), Percentile(beforeSaveMs, 50), Percentile(beforeSaveMs, 99),
            *std::max_element(beforeSaveMs.begin(), beforeSaveMs.end()));
    }

    // ListHeld through the real UI thread, with a client that acknowledges each page at once.
    if (!(argc > 3 && std::wcscmp(argv[3], L"nolist") == 0)) {
        const kzwin::UniqueHandle stopOwner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const kzwin::UniqueHandle presentOwner(CreateEventW(nullptr, TRUE, TRUE, nullptr));
        const kzwin::UniqueHandle uiSideOwner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const kzwin::UniqueHandle srvSideOwner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE stop = stopOwner.get();
        HANDLE present = presentOwner.get();
        HANDLE uiSide = uiSideOwner.get();
        HANDLE srvSide = srvSideOwner.get();
        std::vector<std::uint8_t> page(kSharedPageSize, 0);
        CleanupList cleanup;
        std::atomic<std::uint32_t> minutes{1};
        UiCommandServer server(table, cleanup, lock, minutes, stop,
                               UiChannelObjects{present, uiSide, srvSide, page.data()});
        std::thread ui([&] { server.Run(); });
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
    }

    DeleteFileW(path.c_str());
    DeleteFileW(loadedPath.c_str());
    RemoveDirectoryW(dir.c_str());
    return 0;
}
