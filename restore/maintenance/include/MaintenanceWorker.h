// The maintenance thread on Windows: every ten seconds a maintenance pass and a save of the
// database file, and a last save and cleanup at the stop. Handles are passed as void* so this
// header stays free of <windows.h>.
#pragma once

#include "DatabaseFile.h"
#include "HeldFileStore.h"
#include "StoreLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace restore {

class MaintenanceWorker {
public:
    // Everything passed in must outlive the thread; the service waits for it before it destroys
    // its fields. Nothing is saved over `database` until it has been read (its start's load, or
    // a later attempt here). `stopEvent` is manual reset; `uiPresentEvent` is
    // "Global\KZFileRestoreUI" (null: never open). `warn` gets the warnings of the file operations.
    MaintenanceWorker(HeldFileTable& table, CleanupList& cleanup, StoreLock& heldFileLock,
                      std::atomic<std::uint32_t>& holdMinutes, DatabaseFile& database, void* stopEvent,
                      void* uiPresentEvent, std::function<void(const std::wstring&)> warn = {});
    MaintenanceWorker(const MaintenanceWorker&) = delete;
    MaintenanceWorker& operator=(const MaintenanceWorker&) = delete;

    // The thread body; returns when StopEvent is set.
    void Run();
    // CreateThread procedure taking a MaintenanceWorker*.
    static unsigned long __stdcall ThreadProc(void* worker);

private:
    HeldFileTable& table_;
    CleanupList& cleanup_;
    StoreLock& heldFileLock_;
    std::atomic<std::uint32_t>& holdMinutes_;
    DatabaseFile& database_;
    void* stopEvent_;
    void* uiPresentEvent_;
    std::function<void(const std::wstring&)> warn_;
};

}  // namespace restore
