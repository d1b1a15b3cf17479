// Time of HandleDeleteNotification for one DeleteRequest, from entry to return (decision,
// reply, and for a held file the record), with 100 000 held records and 100 000 candidates.
// Real Win32 parts: the process image name (of a running cmd.exe), upper-casing, GUIDs and the
// locks the service uses (InProcessLock); no driver port (the reply is copied into a buffer) and
// no file I/O.
//   bench_restore_capture [samples] [--notify] [--mutex]
// --notify also sends the shell's update notification for each held file; --mutex uses unnamed
// kernel mutexes for both locks instead, for comparison.
#include "CaptureRules.h"
#include "CaptureWin.h"
#include "DeleteCapture.h"
#include "HeldObjectFiles.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win/UniqueResource.h"

using namespace restore;
using restore::DriverNotification;
using restore::NotificationType;

namespace {

// An unnamed kernel mutex as a StoreLock, to compare with InProcessLock.
class MutexLock final : public StoreLock {
public:
    explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
    // A Win32 mutex belongs to the thread that acquired it, so Lock and the matching Unlock have
    // to run on the same thread.
    void Lock() override { WaitForSingleObject(mutex_, INFINITE); }
    void Unlock() override { ReleaseMutex(mutex_); }

private:
    // Borrowed: the UniqueHandle in wmain owns the mutex and is declared before this lock, so it
    // is still open when the lock goes away.
    HANDLE mutex_;
};

const std::wstring kVolume = L"\\Device\\HarddiskVolume2";
constexpr int kRecords = 100000;

class NoIoFiles final : public StoreFileOps {
public:
    explicit NoIoFiles(bool notify) : notify_(notify) {}
    // Reports success without touching the disk, so a held file goes on to the record step. The
    // output identity is left unwritten.
    std::uint32_t RenameObject(const std::wstring&, const std::wstring&, const FileIdentity&,
                               FileIdentity*) override
    {
        return 0;
    }
    std::uint32_t Identify(const std::wstring&, FileIdentity*, std::wstring*) override { return 2; }
    std::wstring Locate(const FileIdentity&, const std::wstring&) override { return {}; }
    bool Exists(const std::wstring&) override { return false; }
    // The one operation that can reach the real implementation, and only with --notify; the others
    // answer with fixed values.
    void NotifyUpdated(const std::wstring& path) override
    {
        if (notify_) {
            real_.NotifyUpdated(path);
        }
    }
    DeleteOutcome DeleteTree(const CleanupEntry&) override { return DeleteOutcome::Deleted; }

private:
    bool notify_;
    WinStoreFileOps real_;
};

std::wstring Printf(const wchar_t* format, int a, int b)
{
    // The result has to fit in 256 wide characters, since swprintf's return value is not looked
    // at; the paths built here are far shorter.
    wchar_t buf[256];
    swprintf(buf, 256, format, a, b);
    return buf;
}

std::wstring FakeHoldName(int n)
{
    // The whole of n goes into the first field, which alone keeps names distinct; the tail repeats
    // only its low 16 bits. For n = 99999 (0x1869F) the tail ends in 0x86, 0x9F, the same as for n
    // = 34463.
    const std::uint8_t tail[8] = {
        1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return restore::FormatHoldName(static_cast<std::uint32_t>(n), 0x1234, 0x5678, tail);
}

// A cmd.exe that waits on its standard input until the bench ends.
struct CmdProcess {
    // Its raw handles are owned by the members below once Start has run; only the process id is
    // read from here afterwards.
    PROCESS_INFORMATION pi{};
    kzwin::UniqueHandle stdinWrite;
    kzwin::UniqueHandle process;
    kzwin::UniqueHandle thread;

    bool Start()
    {
        // TRUE makes both pipe ends inheritable, because the child needs the read end as its
        // standard input.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        kzwin::UniqueHandle readEnd;
        if (!CreatePipe(readEnd.put(), stdinWrite.put(), &sa, 0)) {
            return false;
        }
        // The write end must stay out of the child. If cmd.exe inherited a copy, closing ours
        // would not bring end of file on its input.
        SetHandleInformation(stdinWrite.get(), HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        // readEnd closes our copy when Start returns; the child keeps reading through the handle
        // it inherited.
        si.hStdInput = readEnd.get();
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // CreateProcessW may modify the command line in place, so this has to be a writable array
        // and not a pointer to a literal.
        wchar_t cmdLine[] = L"cmd.exe /q /k";
        BOOL ok = CreateProcessW(nullptr, cmdLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi);
        process.reset(pi.hProcess);
        thread.reset(pi.hThread);
        return ok != FALSE;
    }
    ~CmdProcess()
    {
        // Closing the pipe first ends the child's input; the terminate call then ends it without
        // waiting for it to react.
        stdinWrite.reset();
        if (process) {
            TerminateProcess(process.get(), 0);
        }
    }
};

struct Stats {
    double median;
    double p99;
    double max;
};

// Sorts the caller's vector in place and needs at least one element. With 20000 samples the median
// is element 10000 and p99 element 19800.
Stats Summarize(std::vector<double>& us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    int samples = 20000;
    bool notify = false;
    bool kernelMutexes = false;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--notify") == 0) {
            notify = true;
        } else if (std::wcscmp(argv[i], L"--mutex") == 0) {
            kernelMutexes = true;
        } else {
            // Any other argument is taken as the sample count, the last one winning. Text that is
            // not a number reads as 0, so it becomes 100, as does 50. The minimum keeps Summarize
            // from getting an empty vector.
            samples = std::max(100, _wtoi(argv[i]));
        }
    }

    // Declared before the rest of the set-up, so it is destroyed after it and its process id stays
    // valid throughout the measurements.
    CmdProcess cmd;
    if (!cmd.Start()) {
        std::printf("cannot start cmd.exe: %lu\n", GetLastError());
        return 1;
    }
    const DWORD cmdPid = cmd.pi.dwProcessId;

    HeldFileTable held;
    DeleteCandidateTable candidates;
    // Both kinds of lock are created whatever the options, because the part timings below measure
    // each of them. FALSE leaves the mutex unowned.
    const kzwin::UniqueHandle heldMutex(CreateMutexW(nullptr, FALSE, nullptr));
    const kzwin::UniqueHandle candidateMutex(CreateMutexW(nullptr, FALSE, nullptr));
    MutexLock heldMutexLock(heldMutex.get());
    MutexLock candidateMutexLock(candidateMutex.get());
    InProcessLock heldInProcessLock;
    InProcessLock candidateInProcessLock;
    // The two lock classes are unrelated to each other, so both operands need the cast to the
    // common base for the conditional to compile.
    StoreLock& heldLock =
        kernelMutexes ? static_cast<StoreLock&>(heldMutexLock) : static_cast<StoreLock&>(heldInProcessLock);
    StoreLock& candidateLock = kernelMutexes ? static_cast<StoreLock&>(candidateMutexLock)
                                             : static_cast<StoreLock&>(candidateInProcessLock);
    std::atomic<std::uint32_t> holdMinutes{1};
    NoIoFiles files(notify);
    char replySink[4096];
    LARGE_INTEGER replied{};
    WinCapturePlatform platform(
        [](const DriverNotification& n) { return restore::JoinDosPath(L"C:", n.Path); },
        [&replySink, &replied](const restore::NotificationReply& reply, std::size_t length) {
            // The copy is bounded by the size of the structure, so a larger length cannot read
            // past the reply.
            std::memcpy(replySink, &reply, std::min(length, sizeof(reply)));
            // Stamped after the copy, so the time to reply includes it. Each reply overwrites the
            // last stamp.
            QueryPerformanceCounter(&replied);
        });
    CaptureContext ctx{held, candidates, heldLock, candidateLock, holdMinutes, files, platform, nullptr};

    // The requests below carry this process id, so the bench stops here, before filling the
    // tables, if its image name would not count as captured.
    if (!IsCapturedProcess(platform.ImageNameOf(cmdPid))) {
        std::printf("image name of cmd.exe not captured: %ls\n", platform.ImageNameOf(cmdPid).c_str());
        return 1;
    }

    for (int i = 0; i < kRecords; ++i) {
        HeldFileRecord r;
        // One folder per 100 files: i = 12345 gives D0123\file012345.txt.
        r.FormerPath = Printf(L"C:\\Users\\U\\Documents\\D%04d\\file%06d.txt", i / 100, i);
        r.HeldPath = DirectoryPart(r.FormerPath) + FakeHoldName(i);
        r.VolumeName = kVolume;
        r.ExpiryTime = 2000000000;
        held.emplace(HeldKey(r), r);
        const std::wstring dos = Printf(L"C:\\Users\\U\\Pictures\\P%04d\\img%06d.jpg", i / 100, i);
        // The key is made from the DOS path here, while the lookup timed below makes its key from
        // the volume and a path without a drive. Entry 101 (P0001\img000101.jpg) is the one it
        // asks for.
        candidates.emplace(CandidateKeyFromDosPath(kVolume, dos), DeleteCandidate{dos, kVolume, 0});
    }

    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    // Paths given here have no drive letter; the platform's first callback puts C: in front.
    auto notice = [&](NotificationType type, const std::wstring& path, bool dir) {
        DriverNotification n;
        n.MessageId = 1;
        n.Type = type;
        n.ProcessId = cmdPid;
        n.Size = 100;
        n.IsDirectory = dir;
        n.VolumeName = kVolume;
        n.Path = path;
        return n;
    };
    // Microseconds from entry to the reply (what the driver waits for) and to the return.
    auto timeOne = [&](const DriverNotification& n) {
        // The handler has to reply within the call, since the reply callback sets the stamp that
        // is read afterwards.
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        HandleDeleteNotification(ctx, n, NotificationType::DeleteRequest);
        QueryPerformanceCounter(&b);
        auto us = [&](LARGE_INTEGER t) {
            return double(t.QuadPart - a.QuadPart) * 1e6 / double(freq.QuadPart);
        };
        return std::make_pair(us(replied), us(b));
    };

    struct Scenario {
        const char* name;
        std::function<DriverNotification(int)> prepare;  // untimed set-up, returns the request
    };
    const Scenario scenarios[] = {
        {"held file (announced)",
         [&](int i) {
             // The "new" prefix keeps these apart from the "img" candidates while sharing their
             // folders: i = 1234 gives P0234\new001234.jpg. The notice sent here, outside the
             // timing, is what makes the file announced.
             std::wstring path = Printf(L"\\Users\\U\\Pictures\\P%04d\\new%06d.jpg", i % 1000, i);
             HandleDeleteNotification(ctx, notice(NotificationType::CandidateNotice, path, false),
                                      NotificationType::CandidateNotice);
             return notice(NotificationType::DeleteRequest, path, false);
         }},
        {"file let go (not announced)",
         [&](int i) {
             return notice(NotificationType::DeleteRequest,
                           Printf(L"\\Users\\U\\Music\\M%04d\\t%06d.mp3", i % 1000, i), false);
         }},
        {"directory let go (not announced)",
         [&](int i) {
             return notice(NotificationType::DeleteRequest,
                           Printf(L"\\Users\\U\\Videos\\V%04d\\d%06d", i % 1000, i), true);
         }},
    };

    // What the pieces cost on their own, to see where the time goes.
    auto partTime = [&](const char* name, const std::function<void()>& f) {
        // No warm-up is dropped here, unlike in the scenarios, and each figure includes the call
        // through std::function.
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            LARGE_INTEGER a, b;
            QueryPerformanceCounter(&a);
            f();
            QueryPerformanceCounter(&b);
            us.push_back(double(b.QuadPart - a.QuadPart) * 1e6 / double(freq.QuadPart));
        }
        Stats st = Summarize(us);
        std::printf("  part %-28s median %7.2f us  p99 %7.2f us\n", name, st.median, st.p99);
    };
    partTime("image name", [&] { (void)platform.ImageNameOf(cmdPid); });
    // Both lock timings are uncontended: no other thread in the bench takes these locks.
    partTime("kernel mutex lock+unlock", [&] {
        heldMutexLock.Lock();
        heldMutexLock.Unlock();
    });
    partTime("in-process lock+unlock", [&] {
        candidateInProcessLock.Lock();
        candidateInProcessLock.Unlock();
    });
    // Sends real notifications even without --notify, and builds a new WinStoreFileOps each time,
    // which is part of the figure.
    partTime("shell notification", [&] { WinStoreFileOps().NotifyUpdated(L"C:\\Users\\U\\KZT{X}"); });
    partTime("upper-case", [&] { (void)platform.UpperCase(L"\\Users\\U\\Pictures\\P0001\\img000001.jpg"); });
    partTime("hold name", [&] { (void)platform.NewHoldName(); });
    {
        int k = 0;
        // Building the path and the notification falls inside the timed part, so the figure is
        // somewhat above the decision alone.
        partTime("FileDecision, not announced", [&] {
            (void)FileDecision(ctx,
                               notice(NotificationType::DeleteRequest,
                                      Printf(L"\\Users\\U\\Music\\M%04d\\t%06d.mp3", k % 100, k), false));
            ++k;
        });
    }
    // Covers making the key as well as the search, with no lock taken.
    partTime("candidate lookup", [&] {
        (void)candidates.count(CandidateKey(kVolume, L"\\Users\\U\\Pictures\\P0001\\img000101.jpg"));
    });

    std::printf("%d held records, %d candidates, %d samples per scenario; locks %s%s\n", kRecords, kRecords,
                samples, kernelMutexes ? "kernel mutexes" : "in-process",
                notify ? "; shell notification on" : "");
    for (const Scenario& s : scenarios) {
        std::vector<double> toReply;
        std::vector<double> toReturn;
        // The first 500 rounds are warm-up: they run in full and change the tables, but their
        // times are dropped.
        for (int i = 0; i < samples + 500; ++i) {
            DriverNotification n = s.prepare(i);
            auto [reply, whole] = timeOne(n);
            if (i >= 500) {
                toReply.push_back(reply);
                toReturn.push_back(whole);
            }
        }
        // The two series are sorted separately, so the two medians on a line need not come from
        // the same request.
        Stats r = Summarize(toReply);
        Stats w = Summarize(toReturn);
        std::printf(
            "%-34s to reply: median %7.2f us  p99 %8.2f us | whole call: median %7.2f us  p99 %8.2f us\n",
            s.name, r.median, r.p99, w.median, w.p99);
    }
    // A check on the scenarios: if every announced file was held, the records have grown by
    // samples + 500, to 120500 by default.
    std::printf("held records now %zu, candidates now %zu\n", held.size(), candidates.size());
    return 0;
}
