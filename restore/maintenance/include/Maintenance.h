// The ten-second maintenance: expiry, cleanup of released copies, purge of finished records and
// the database save. Platform-free; the Win32 thread in MaintenanceWorker.h drives it.
#pragma once

#include "HeldFileStore.h"
#include "StoreLock.h"

#include <cstdint>
#include <functional>

namespace restore {

struct MaintenanceContext {
    HeldFileTable& Table;
    CleanupList& Cleanup;
    StoreLock& HeldFileLock;
    StoreFileOps& Files;
    // Seconds since 1970-01-01 UTC.
    std::function<std::int64_t()> Now;
    // Pause between deletion attempts of one path (50 ms in the service).
    std::function<void()> RetryPause;
};

// Releases every Held record whose ExpiryTime is not later than now (read once, before the lock).
// Walks the table only when a record may be due (see HeldFileTable::MayHaveDue).
void ExpireRecords(MaintenanceContext& ctx);
// Takes the whole CleanupList under the lock and deletes each entry without it: up to 3
// attempts per entry, a pause between them, done as soon as nothing is left at the path or
// the file operations refuse it (the path no longer leads to the queued object, or the entry
// has no identity). An entry still there afterwards goes back into the list and waits 10 s,
// then twice as long after each further failure, up to an hour; its first failure is logged.
// Entries whose pause has not run out wait.
void Cleanup(MaintenanceContext& ctx);
// Reads the identity of Held records that have none yet (IdentifyHeldRecords), under the lock.
std::size_t IdentifyHeld(MaintenanceContext& ctx);
// Erases every record that is not Held; no walk when none can be (HeldFileTable::MayHoldFinished).
void PurgeRecords(MaintenanceContext& ctx);

// One timed pass: identities of new Held records; expiry, cleanup and purge unless the UI is
// open; the save in every case (the service's save writes only when something changed, see
// DatabaseSaver).
void MaintenancePass(MaintenanceContext& ctx, bool uiPresent, const std::function<void()>& save);
// The stop: save, then clean up what is queued, with no pause; what is still queued then is
// logged by path and dropped. No expiry, no purge.
void MaintenanceStop(MaintenanceContext& ctx, const std::function<void()>& save);

}  // namespace restore
