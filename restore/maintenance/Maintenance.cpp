#include "Maintenance.h"

#include <cstdint>
#include <iterator>
#include <utility>

namespace restore {

namespace {
constexpr int kDeleteAttempts = 3;
// A deletion that keeps failing waits longer each time: one pass, then doubling up to an hour.
constexpr std::int64_t kFirstRetrySeconds = 10;
constexpr std::int64_t kLongestRetrySeconds = 3600;

std::int64_t RetryPauseAfter(std::uint32_t failures)
{
    std::int64_t pause = kFirstRetrySeconds;
    for (std::uint32_t i = 1; i < failures && pause < kLongestRetrySeconds; ++i) {
        pause *= 2;
    }
    return pause < kLongestRetrySeconds ? pause : kLongestRetrySeconds;
}
}  // namespace

void ExpireRecords(MaintenanceContext& ctx)
{
    const std::int64_t now = ctx.Now();
    StoreLockGuard guard(ctx.HeldFileLock);
    // Unchanged since a walk that found nothing due before `now`: no walk over every record.
    if (!ctx.Table.MayHaveDue(now)) {
        return;
    }
    std::int64_t earliest = INT64_MAX;
    // Re-keyed copies inserted during the walk are Released and passed over.
    for (auto& [key, record] : ctx.Table) {
        if (record.State != RecordState::Held) {
            continue;
        }
        if (record.ExpiryTime <= now &&
            ReleaseRecord(ctx.Table, ctx.Cleanup, record, ReleaseCaller::Expiry, ctx.Files)) {
            continue;
        }
        // Not due, or a release that failed and is tried again next pass.
        if (record.ExpiryTime < earliest) {
            earliest = record.ExpiryTime;
        }
    }
    ctx.Table.NoteExpiryWalk(earliest);
}

void Cleanup(MaintenanceContext& ctx)
{
    CleanupList paths;
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        paths.swap(ctx.Cleanup);
    }
    const std::int64_t now = ctx.Now();
    CleanupList again;
    // No lock while deleting: a large tree may take its time.
    for (CleanupEntry& entry : paths) {
        if (entry.NextTry > now) {
            again.push_back(std::move(entry));
            continue;
        }
        bool done = false;
        for (int attempt = 1; attempt <= kDeleteAttempts && !done; ++attempt) {
            // A path that leads elsewhere now, or an entry without the object's identity, is
            // dropped from the queue: trying again could only act on whatever it leads to then.
            done = ctx.Files.DeleteTree(entry) == DeleteOutcome::Refused || !ctx.Files.Exists(entry.Path);
            if (!done && attempt < kDeleteAttempts) {
                ctx.RetryPause();
            }
        }
        if (done) {
            continue;
        }
        // Still there (open without delete sharing, most likely): kept, with a longer pause.
        ++entry.Failures;
        entry.NextTry = now + RetryPauseAfter(entry.Failures);
        if (entry.Failures == 1) {
            ctx.Files.Warn(L"Released object could not be deleted yet: " + entry.Path +
                           L"; the deletion is tried again later");
        }
        again.push_back(std::move(entry));
    }
    if (!again.empty()) {
        StoreLockGuard guard(ctx.HeldFileLock);
        // Ahead of what was queued meanwhile, keeping the order of first release.
        ctx.Cleanup.insert(ctx.Cleanup.begin(), std::make_move_iterator(again.begin()),
                           std::make_move_iterator(again.end()));
    }
}

void PurgeRecords(MaintenanceContext& ctx)
{
    StoreLockGuard guard(ctx.HeldFileLock);
    // Unchanged since the last purge: nothing can have finished.
    if (!ctx.Table.MayHoldFinished()) {
        return;
    }
    for (auto it = ctx.Table.begin(); it != ctx.Table.end();) {
        if (it->second.State != RecordState::Held) {
            it = ctx.Table.erase(it);
        } else {
            ++it;
        }
    }
    ctx.Table.NotePurged();
}

std::size_t IdentifyHeld(MaintenanceContext& ctx)
{
    StoreLockGuard guard(ctx.HeldFileLock);
    return IdentifyHeldRecords(ctx.Table, ctx.Files);
}

void MaintenancePass(MaintenanceContext& ctx, bool uiPresent, const std::function<void()>& save)
{
    IdentifyHeld(ctx);
    if (!uiPresent) {
        ExpireRecords(ctx);
        Cleanup(ctx);
        PurgeRecords(ctx);
    }
    save();
}

void MaintenanceStop(MaintenanceContext& ctx, const std::function<void()>& save)
{
    save();
    bool pending = false;
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        pending = !ctx.Cleanup.empty();
    }
    if (pending) {
        // At the stop every queued deletion gets its attempts, whatever its pause.
        {
            StoreLockGuard guard(ctx.HeldFileLock);
            for (CleanupEntry& entry : ctx.Cleanup) {
                entry.NextTry = 0;
            }
        }
        Cleanup(ctx);
    }
    // What is still queued cannot be kept: FileRestore.dat holds held copies under their hold
    // names only. Each one is named so it can be deleted by hand.
    CleanupList left;
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        left.swap(ctx.Cleanup);
    }
    for (const CleanupEntry& entry : left) {
        ctx.Files.Warn(L"Released object not deleted before the service stopped: " + entry.Path);
    }
}

}  // namespace restore
