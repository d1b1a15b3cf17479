#include "MaintenanceWorker.h"

#include "HeldObjectFiles.h"
#include "Maintenance.h"
#include "win/ComPtr.h"

#include <windows.h>

#include <objbase.h>

#include <chrono>
#include <utility>
#include "win/Wait.h"

namespace restore {

namespace {

constexpr DWORD kMaintenanceIntervalMs = 10000;
constexpr DWORD kDeleteRetryMs = 50;

std::int64_t NowSeconds()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns ticks since 1601 to seconds since 1970.
    return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// True once StopEvent is set; a wait that fails (no event) also ends the thread instead of
// spinning.
bool StopRequested(HANDLE stop, DWORD waitMs)
{
    return WaitForSingleObject(stop, waitMs) != WAIT_TIMEOUT;
}

}  // namespace

MaintenanceWorker::MaintenanceWorker(HeldFileTable& table, CleanupList& cleanup, StoreLock& heldFileLock,
                                     std::atomic<std::uint32_t>& holdMinutes, DatabaseFile& database,
                                     void* stopEvent, void* uiPresentEvent,
                                     std::function<void(const std::wstring&)> warn)
    : table_(table),
      cleanup_(cleanup),
      heldFileLock_(heldFileLock),
      holdMinutes_(holdMinutes),
      database_(database),
      stopEvent_(stopEvent),
      uiPresentEvent_(uiPresentEvent),
      warn_(std::move(warn))
{
}

void MaintenanceWorker::Run()
{
    const kzwin::ComScope com(COINIT_APARTMENTTHREADED);
    StoreLock& lock = heldFileLock_;
    WinStoreFileOps files(warn_);
    MaintenanceContext maintenance{table_,
                                   cleanup_,
                                   lock,
                                   files,
                                   NowSeconds,
                                   [] { Sleep(kDeleteRetryMs); },
                                   [] {
                                       return std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                           .count();
                                   }};
    DatabaseSaver saver(database_.Path(), database_.Log());
    const auto loaded = [&] { return database_.Retry(table_, lock, holdMinutes_); };
    // Records loaded at the start carry no identity; begin reading it now rather than after ten
    // seconds (each pass goes on where the last stopped).
    (void)IdentifyHeld(maintenance);
    for (;;) {
        if (!StopRequested(stopEvent_, kMaintenanceIntervalMs)) {
            // Nothing is saved over a file that could not be read yet. Rewritten only when
            // something changed; a failed save is tried again next pass.
            const bool mayWrite = loaded();
            MaintenancePass(maintenance, kzwin::IsSignaled(uiPresentEvent_), [&] {
                if (mayWrite) {
                    (void)saver.SaveIfChanged(holdMinutes_.load(), table_, lock);
                }
            });
            continue;
        }
        const bool mayWrite = loaded();
        MaintenanceStop(maintenance, [&] {
            if (mayWrite) {
                (void)saver.Save(holdMinutes_.load(), table_, lock);
            }
        });
        break;
    }
}

unsigned long __stdcall MaintenanceWorker::ThreadProc(void* worker)
{
    static_cast<MaintenanceWorker*>(worker)->Run();
    return 0;
}

}  // namespace restore
