#include "Maintenance.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace restore {

namespace {
constexpr int kDeleteAttempts = 3;
// A deletion that keeps failing waits longer each time: one pass, then doubling up to an hour.
constexpr std::int64_t kFirstRetrySeconds = 10;
constexpr std::int64_t kLongestRetrySeconds = 3600;

// One slice of the identity walk: looked at under one hold of the lock, opened without it.
constexpr std::size_t kIdentifyLooksPerSlice = 512;
constexpr std::size_t kIdentifyOpensPerSlice = 32;

struct IdentityLookup {
    std::wstring Key;
    std::wstring HeldPath;
    std::uint32_t Error = 0;
    FileIdentity Identity;
    std::wstring Reason;
};

bool IsGoneError(std::uint32_t error)
{
    return error == kErrorFileNotFound || error == kErrorPathNotFound;
}

// What the first failure of a record says in the log; empty for a path that leads to something
// else, which its release names ("Held object left alone") when it leaves it in place.
std::wstring IdentifyFailureText(const IdentityLookup& lookup)
{
    if (IsGoneError(lookup.Error)) {
        return L"Held object not found: " + lookup.HeldPath +
               L"; its record stays until its hold ends and then ends without anything being deleted";
    }
    if (lookup.Error == kErrorNotTheHeldObject) {
        return {};
    }
    return L"Held object could not be opened to read its identity: " + lookup.HeldPath + L" (error " +
           std::to_wstring(lookup.Error) + L"); it is tried again later";
}

void Lower(std::int64_t& earliest, std::int64_t value)
{
    if (value < earliest) {
        earliest = value;
    }
}
}  // namespace

std::int64_t RetryPauseAfter(std::uint32_t failures)
{
    std::int64_t pause = kFirstRetrySeconds;
    for (std::uint32_t i = 1; i < failures && pause < kLongestRetrySeconds; ++i) {
        pause *= 2;
    }
    return pause < kLongestRetrySeconds ? pause : kLongestRetrySeconds;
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
    const std::int64_t now = ctx.Now();
    const std::int64_t started = ctx.Milliseconds ? ctx.Milliseconds() : 0;
    IdentifyProgress& walk = ctx.Identities;
    std::size_t opened = 0;
    std::vector<IdentityLookup> slice;
    std::vector<std::wstring> warnings;
    for (;;) {
        slice.clear();
        bool atEnd = false;
        {
            StoreLockGuard guard(ctx.HeldFileLock);
            if (!walk.Walking) {
                if (!ctx.Table.MayHaveIdentifyDue(now)) {
                    return opened;
                }
                walk.Walking = true;
                walk.After.clear();
                walk.EarliestNextTry = INT64_MAX;
                walk.Begun = ctx.Table.BeginIdentifyWalk();
            }
            // Records erased or inserted while the lock was let go change nothing here: the
            // walk goes on after the last key it looked at.
            auto it = walk.After.empty() ? ctx.Table.begin() : ctx.Table.upper_bound(walk.After);
            auto last = ctx.Table.end();
            for (std::size_t looked = 0; it != ctx.Table.end() && looked < kIdentifyLooksPerSlice &&
                                         slice.size() < kIdentifyOpensPerSlice;
                 last = it, ++it, ++looked) {
                const HeldFileRecord& record = it->second;
                if (record.State != RecordState::Held || record.Identity.Known) {
                    continue;
                }
                if (record.NextIdentifyTry > now) {
                    Lower(walk.EarliestNextTry, record.NextIdentifyTry);
                    continue;
                }
                IdentityLookup lookup;
                lookup.Key = it->first.str();
                lookup.HeldPath = record.HeldPath.str();
                slice.push_back(std::move(lookup));
            }
            atEnd = it == ctx.Table.end();
            if (last != ctx.Table.end()) {
                walk.After = last->first.str();
            }
        }

        // No lock while opening: the driver-message and UI threads go on meanwhile.
        for (IdentityLookup& lookup : slice) {
            lookup.Error = ctx.Files.Identify(lookup.HeldPath, &lookup.Identity, &lookup.Reason);
            ++opened;
        }

        {
            StoreLockGuard guard(ctx.HeldFileLock);
            for (IdentityLookup& lookup : slice) {
                const auto it = ctx.Table.find(lookup.Key);
                if (it == ctx.Table.end()) {
                    continue;  // restored, taken over or moved meanwhile
                }
                HeldFileRecord& record = it->second;
                if (record.State != RecordState::Held || record.Identity.Known) {
                    continue;
                }
                if (record.HeldPath != lookup.HeldPath) {
                    // Another record under the key now: what was opened says nothing about it.
                    Lower(walk.EarliestNextTry, record.NextIdentifyTry);
                    continue;
                }
                if (lookup.Error == 0) {
                    record.Identity = lookup.Identity;
                    continue;
                }
                ++record.IdentifyFailures;
                record.NextIdentifyTry = now + RetryPauseAfter(record.IdentifyFailures);
                Lower(walk.EarliestNextTry, record.NextIdentifyTry);
                if (record.IdentifyFailures == 1) {
                    std::wstring text = IdentifyFailureText(lookup);
                    if (!text.empty()) {
                        warnings.push_back(std::move(text));
                    }
                }
            }
            if (atEnd) {
                ctx.Table.EndIdentifyWalk(walk.Begun, walk.EarliestNextTry);
                walk.Walking = false;
            }
        }
        for (const std::wstring& warning : warnings) {
            ctx.Files.Warn(warning);
        }
        warnings.clear();

        if (atEnd || (ctx.Milliseconds && ctx.Milliseconds() - started >= kIdentifyMsPerPass)) {
            return opened;
        }
    }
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
