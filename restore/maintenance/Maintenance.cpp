#include "Maintenance.h"

#include <cstdint>
#include <utility>

namespace restore {

namespace {
constexpr int kDeleteAttempts = 3;
}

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
        if (record.ExpiryTime <= now) {
            ReleaseRecord(ctx.Table, ctx.Cleanup, record, ReleaseCaller::Expiry, ctx.Files);
        } else if (record.ExpiryTime < earliest) {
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
    // No lock while deleting: a large tree may take its time.
    for (const CleanupEntry& entry : paths) {
        for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
            // A path that leads elsewhere now is dropped from the queue: trying again later
            // could only act on whatever it leads to then.
            if (ctx.Files.DeleteTree(entry) == DeleteOutcome::Refused || !ctx.Files.Exists(entry.Path)) {
                break;
            }
            if (attempt < kDeleteAttempts) {
                ctx.RetryPause();
            }
        }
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

void MaintenancePass(MaintenanceContext& ctx, bool uiPresent, const std::function<void()>& save)
{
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
        Cleanup(ctx);
    }
}

}  // namespace restore
