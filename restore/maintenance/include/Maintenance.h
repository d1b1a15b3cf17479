// The ten-second maintenance: expiry, cleanup of released copies, purge of finished records and
// the database save. Platform-free; the Win32 thread in MaintenanceWorker.h drives it.
#pragma once

#include "HeldFileStore.h"
#include "StoreLock.h"

#include <cstdint>
#include <functional>
#include <string>

namespace restore {

// How far the learning of identities has come between passes; the maintenance thread's own.
struct IdentifyProgress {
    bool Walking = false;  // a walk over the table is under way
    std::wstring After;    // key of the last record it looked at; empty: none yet
    // The earliest next try of the records it has left without identity so far.
    std::int64_t EarliestNextTry = INT64_MAX;
    std::uint64_t Begun = 0;  // what HeldFileTable::BeginIdentifyWalk returned
};

struct MaintenanceContext {
    HeldFileTable& Table;
    CleanupList& Cleanup;
    StoreLock& HeldFileLock;
    StoreFileOps& Files;
    // Seconds since 1970-01-01 UTC.
    std::function<std::int64_t()> Now;
    // Pause between deletion attempts of one path (50 ms in the service).
    std::function<void()> RetryPause;
    // Milliseconds of a steady clock: a pass stops opening held objects after
    // kIdentifyMsPerPass and goes on from there in the next. Without it a pass goes on until
    // the walk has reached the end of the table.
    std::function<std::int64_t()> Milliseconds = {};
    IdentifyProgress Identities = {};
};

// What one pass may spend opening held objects to read their identities.
constexpr std::int64_t kIdentifyMsPerPass = 500;
// A held object that cannot be opened is tried again after 10 s, then twice as long after each
// further failure, up to an hour (the pause of a deletion that keeps failing, too).
std::int64_t RetryPauseAfter(std::uint32_t failures);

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
// Reads the identity of Held records that have none yet from their held copies, without holding
// the lock across a file operation. A walk over the table in slices: under the lock it looks at
// up to 512 records and takes note of up to 32 that may be tried now (key and held path); it
// opens those without the lock, and under the lock again it sets each result on its record if
// that is still the same one (same key, Held, held path unchanged, identity still unknown). A
// failure sets the record's next try (RetryPauseAfter) and is logged once per record (a path
// that leads to something else is left to its release to name): a held copy that is gone
// ("Held object not found") stays held until its hold ends, when the expiry's release finds
// nothing, queues nothing, and the purge ends the record. A pass stops after
// kIdentifyMsPerPass and the next goes on where it stopped; no walk at all when nothing can be
// due (HeldFileTable::MayHaveIdentifyDue). Returns how many objects it opened.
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
