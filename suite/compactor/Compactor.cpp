// Analysis walks the volume's files and asks the file system for each file's extents;
// defragmentation hands the volume to the system's defragmenter. Both run off the caller's thread.
#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "Compactor.h"
#include "VolumeName.h"
#include "win/UniqueResource.h"

using compactor::DriveLetterOf;

// Shared through shared_ptr by the Compactor object and its threads, so it lasts until the last of
// them lets go. The mutex guards the queue and both flags; wake announces a new entry or stopping.
struct Compactor::State {
    AnalysisCallback onAnalysis = nullptr;
    CompletionCallback onCompleted = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::wstring> analyses;
    bool workerRunning = false;
    bool stopping = false;
};

namespace {

// An analysis looks at a sample of the volume, never the whole of a large one.
constexpr auto kAnalysisBudget = std::chrono::seconds(5);
constexpr unsigned kMaxFiles = 20000;
// This many files in a row that the file system cannot map means it cannot map any.
constexpr unsigned kGiveUpAfterUnsupported = 32;

// The arguments are passed as name, a, b, so a format must take %ls first and %lu after it;
// trailing arguments may stay unused.
void Log(const wchar_t* format, const std::wstring& name, unsigned long a = 0, unsigned long b = 0)
{
    wchar_t wide[512];
    swprintf(wide, 512, format, name.c_str(), a, b);
    char narrow[1024];
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof(narrow), nullptr, nullptr);
    if (n <= 0) return;
    fputs(narrow, stderr);
    fflush(stderr);
    OutputDebugStringA(narrow);
}

using FileHandle = kzwin::UniqueFile;
using FindHandle = kzwin::UniqueFind;
using KernelHandle = kzwin::UniqueHandle;

enum class Extents { Contiguous, Fragmented, Unsupported, Skipped };

// Reads up to 16 extents and merges those adjacent on disk. With extents of 8 and 4 clusters at
// LCN 100 and 108, the first sets expectedLcn to 108, the second matches it, and the file is one
// piece; with the second at LCN 200 it would be two.
Extents ExamineFile(const std::wstring& path)
{
    // Asking for attributes only, with full sharing, lets files that other programs have open be
    // examined too.
    FileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return Extents::Skipped;
    STARTING_VCN_INPUT_BUFFER in{};
    struct {
        RETRIEVAL_POINTERS_BUFFER header;
        LARGE_INTEGER more[2 * 15];  // room for 16 extents
    } out{};
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(file.get(), FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof(in), &out, sizeof(out),
                              &bytes, nullptr);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    // More extents than the buffer holds count as fragmentation without being read.
    if (err == ERROR_MORE_DATA) return Extents::Fragmented;
    if (err == ERROR_HANDLE_EOF) return Extents::Contiguous;  // data kept inside the file record
    if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_PARAMETER)
        return Extents::Unsupported;
    if (err != ERROR_SUCCESS) return Extents::Skipped;
    const RETRIEVAL_POINTERS_BUFFER& rp = out.header;
    // Runs that follow each other on disk are one piece; holes (LCN -1) of sparse or
    // compressed files are not counted as breaks.
    LONGLONG expectedLcn = -1;
    LONGLONG vcn = rp.StartingVcn.QuadPart;
    unsigned pieces = 0;
    for (DWORD i = 0; i < rp.ExtentCount; ++i) {
        LONGLONG lcn = rp.Extents[i].Lcn.QuadPart;
        LONGLONG next = rp.Extents[i].NextVcn.QuadPart;
        if (lcn != -1) {
            // expectedLcn starts at -1, which no mapped extent matches, so the first one counts as
            // a piece. A file made of holes alone keeps 0 pieces and is Contiguous.
            if (lcn != expectedLcn) ++pieces;
            expectedLcn = lcn + (next - vcn);
        }
        // An extent carries only its end, so its length is measured from the previous end; vcn
        // must therefore advance over holes too.
        vcn = next;
    }
    return pieces > 1 ? Extents::Fragmented : Extents::Contiguous;
}

// Percentage of fragmented files among those whose extents could be read; false when none could.
bool MeasureFragmentation(wchar_t letter, uint32_t& percent, unsigned& examined)
{
    auto deadline = std::chrono::steady_clock::now() + kAnalysisBudget;
    // Directories leave at the front and join at the back, so the walk goes level by level from
    // the root. Stored paths end in a backslash, so names can be appended directly.
    std::deque<std::wstring> dirs{std::wstring(1, letter) + L":\\"};
    unsigned fragmented = 0, unsupportedRun = 0;
    examined = 0;
    while (!dirs.empty() && examined < kMaxFiles && std::chrono::steady_clock::now() < deadline) {
        std::wstring dir = std::move(dirs.front());
        dirs.pop_front();
        WIN32_FIND_DATAW fd;
        FindHandle find(
            FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
        if (!find) continue;
        do {
            if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
            // Links could lead off the volume or round in circles.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            std::wstring path = dir + fd.cFileName;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                dirs.push_back(path + L"\\");
                continue;
            }
            // Empty files have no extents to break and would only lower the percentage.
            if (fd.nFileSizeHigh == 0 && fd.nFileSizeLow == 0) continue;
            switch (ExamineFile(path)) {
                case Extents::Fragmented:
                    ++fragmented;
                    [[fallthrough]];
                case Extents::Contiguous:
                    ++examined;
                    unsupportedRun = 0;
                    break;
                case Extents::Unsupported:
                    ++unsupportedRun;
                    break;
                case Extents::Skipped:
                    break;
            }
        } while (examined < kMaxFiles && (examined > 0 || unsupportedRun < kGiveUpAfterUnsupported) &&
                 FindNextFileW(find.get(), &fd));
        // The inner loop's condition ends just one directory; this ends the whole walk.
        if (examined == 0 && unsupportedRun >= kGiveUpAfterUnsupported) break;
    }
    if (examined == 0) return false;
    // Adding half the divisor rounds to the nearest percent: 2 of 3 files gives (200 + 1) / 3 =
    // 67, where plain division gives 66.
    percent = static_cast<uint32_t>((uint64_t(fragmented) * 100 + examined / 2) / examined);
    return true;
}

// Takes names one at a time and measures without the lock, so neither Analyze nor the destructor
// waits for a walk. The thread stays when the queue runs empty and serves later Analyze calls
// until stopping is set.
void RunAnalyses(std::shared_ptr<Compactor::State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->analyses.empty(); });
        if (state->stopping) {
            state->workerRunning = false;
            return;
        }
        std::wstring name = std::move(state->analyses.front());
        state->analyses.pop_front();
        lock.unlock();

        uint32_t percent = 0;
        unsigned examined = 0;
        if (MeasureFragmentation(DriveLetterOf(name), percent, examined)) {
            Log(L"Compactor: analysis of %ls: %lu%% of %lu files fragmented\n", name, percent, examined);
        } else {
            Log(L"Compactor: analysis of %ls: the volume's file extents cannot be examined, reporting 0\n",
                name);
        }
        lock.lock();
        // Going round again lets the wait return at once and the branch above clear workerRunning,
        // with the lock held as wait requires.
        if (state->stopping) continue;
        auto callback = state->onAnalysis;
        lock.unlock();
        // The callback runs unlocked; one that called Analyze would otherwise block on the mutex
        // its own thread holds. After a failed measurement percent is still 0.
        if (callback) callback(percent, name.c_str());
        lock.lock();
    }
}

// Runs on a thread of its own, starts defrag.exe and waits for it to end. Every failure logs and
// returns early, so onCompleted is reached only after exit code 0.
void RunDefragmenter(std::shared_ptr<Compactor::State> state, std::wstring name)
{
    wchar_t system[MAX_PATH];
    UINT len = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring program =
        (len > 0 && len < MAX_PATH ? std::wstring(system, len) : std::wstring()) + L"\\defrag.exe";
    if (len == 0 || len >= MAX_PATH || GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Log(L"Compactor: cannot defragment %ls: the system has no defragmenter\n", name);
        return;
    }
    // Only the validated letter reaches the command line.
    std::wstring commandLine = L"\"" + program + L"\" " + std::wstring(1, DriveLetterOf(name)) + L":";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
        Log(L"Compactor: cannot defragment %ls: the defragmenter did not start (error %lu)\n", name,
            GetLastError());
        return;
    }
    KernelHandle thread(pi.hThread);
    KernelHandle process(pi.hProcess);
    Log(L"Compactor: defragmenting %ls (process %lu)\n", name, pi.dwProcessId);
    WaitForSingleObject(process.get(), INFINITE);
    // Starting at 1 makes a failed GetExitCodeProcess count as a failed run.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    if (exitCode != 0) {
        Log(L"Compactor: defragmentation of %ls failed (exit code %lu)\n", name, exitCode);
        return;
    }
    Log(L"Compactor: defragmentation of %ls finished\n", name);
    Compactor::CompletionCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->stopping) callback = state->onCompleted;
    }
    if (callback) callback(name.c_str());
}

// Both kinds of work pass through here before being queued or started, so the workers can rely on
// DriveLetterOf giving a letter.
bool Accept(const std::wstring& name, const wchar_t* what)
{
    if (DriveLetterOf(name) != 0) return true;
    Log((std::wstring(L"Compactor: ") + what + L" refused: \"%ls\" is not a drive name\n").c_str(), name);
    return false;
}

}  // namespace

Compactor::Compactor(AnalysisCallback onAnalysis, CompletionCallback onCompleted)
    : state_(std::make_shared<State>())
{
    state_->onAnalysis = onAnalysis;
    state_->onCompleted = onCompleted;
}

Compactor::~Compactor()
{
    // Workers may be in the middle of a long job; they own the state with us and end
    // (without calling back) when they next look at it.
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the wake-up.
    state_->stopping = true;
    state_->wake.notify_all();
}

void Compactor::Analyze(std::wstring& volume)
{
    std::vector<std::wstring> one{volume};
    Analyze(one);
}

void Compactor::Analyze(std::vector<std::wstring>& volumes)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& name : volumes)
        if (Accept(name, L"analysis")) state_->analyses.push_back(name);
    // One worker serves all analyses of this object, so they run one after another in queue order.
    // If every name was refused and the queue is empty, no thread is started.
    if (!state_->analyses.empty() && !state_->workerRunning) {
        state_->workerRunning = true;
        std::thread(RunAnalyses, state_).detach();
    }
    state_->wake.notify_all();
}

void Compactor::Defragment(std::wstring& volume)
{
    if (!Accept(volume, L"defragmentation")) return;
    // Each accepted request gets its own thread with copies of the state pointer and the name, so
    // defragmentations can overlap each other and a running analysis.
    std::thread(RunDefragmenter, state_, volume).detach();
}
