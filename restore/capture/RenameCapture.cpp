#include "RenameCapture.h"

#include "CaptureRules.h"

#include <memory>
#include <utility>

namespace restore {

using restore::DriverNotification;

namespace {

constexpr std::uint32_t kPendingMoveDelayMs = 10;

}  // namespace

void HandleRenameNotice(CaptureContext& ctx, const DriverNotification& notification)
{
    restore::NotificationReply reply = restore::MakeReply(notification);
    ctx.Platform.Reply(reply, sizeof(reply));

    if (IsIgnoredRename(notification.Path, notification.SecondPath) || !notification.IsDirectory) {
        return;
    }
    // Only the old path counts, and only to say which records to look at: the new name is
    // written through the renaming program's drive letters, which need not be the service's.
    // Without it every record on the volume would look like it is under the directory.
    if (notification.SecondPath.empty()) {
        return;
    }
    DriverNotification old = notification;
    old.Path = notification.SecondPath;
    const std::wstring oldDosPath = ctx.Platform.DosPathOf(old);
    if (oldDosPath.size() <= 3) {
        return;
    }
    MoveHeldUnderDirectory(ctx, notification.VolumeName, oldDosPath);
    DropCandidatesUnder(ctx, notification.VolumeName, oldDosPath);
}

void MoveHeldUnderDirectory(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldDosPath)
{
    StoreLockGuard guard(ctx.HeldFileLock);
    if (!ctx.PendingMoves) {
        ctx.PendingMoves = std::make_unique<PendingMoveList>();
    }
    const std::wstring inner = oldDosPath + L"\\";
    std::vector<HeldFileRecord> reinsert;
    for (auto it = ctx.HeldFiles.begin(); it != ctx.HeldFiles.end();) {
        HeldFileRecord& record = it->second;
        if (record.VolumeName != volume || !record.FormerPath.StartsWith(inner)) {
            ++it;
            continue;
        }
        // Found again by what it is; a record whose object is not found (or never was read)
        // stays as it is, and its release finds nothing at the old name.
        const std::wstring now =
            record.Identity.Known ? ctx.Files.Locate(record.Identity, record.HeldPath) : std::wstring();
        if (now.empty() || LastComponent(now) != LastComponent(record.HeldPath)) {
            ++it;
            continue;
        }
        HeldFileRecord copy = record;
        record.State = RecordState::Gone;
        ApplyDirectoryRename(ctx, std::move(copy), now, reinsert);
        it = ctx.HeldFiles.erase(it);
    }
    for (HeldFileRecord& record : reinsert) {
        std::wstring key = HeldKey(record);
        ctx.HeldFiles.try_emplace(std::move(key), std::move(record));
    }
    // Released copies waiting for deletion moved with the directory too: each is found again
    // by its identity, so the deletion follows the object and never lands on whatever takes
    // the old path later.
    if (ctx.Cleanup != nullptr) {
        (void)MoveQueuedUnder(*ctx.Cleanup, volume, oldDosPath, ctx.Files);
    }
}

void ApplyDirectoryRename(CaptureContext& ctx, HeldFileRecord copy, const std::wstring& heldPathNow,
                          std::vector<HeldFileRecord>& reinsert)
{
    const std::wstring folderNow = DirectoryPart(heldPathNow);
    std::wstring target = folderNow + LastComponent(copy.FormerPath);
    if (!IsRecycleBinPath(ctx.Platform.UpperCase(DropFront(heldPathNow, 2)))) {
        copy.FormerPath = std::move(target);
        copy.HeldPath = heldPathNow;
        reinsert.push_back(std::move(copy));
        return;
    }

    // In a recycle bin the directory must come back complete: the held copy gets its name
    // back and the record ends.
    if (target != heldPathNow) {
        target = MakeUniquePath(target, ctx.Files);
        if (!ctx.PendingMoves) {
            ctx.PendingMoves = std::make_unique<PendingMoveList>();
        }
        ctx.PendingMoves->push_back(PendingMove{std::move(target), heldPathNow});
    }
}

void DropCandidatesUnder(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldDosPath)
{
    if (ctx.Candidates.empty()) {
        return;
    }
    StoreLockGuard guard(ctx.CandidateLock);
    for (auto it = ctx.Candidates.begin(); it != ctx.Candidates.end();) {
        const DeleteCandidate& candidate = it->second;
        if (candidate.VolumeName == volume && IsAtOrUnder(candidate.DosPath, oldDosPath)) {
            it = ctx.Candidates.erase(it);
        } else {
            ++it;
        }
    }
}
void StartPendingMoveWorker(CaptureContext& ctx)
{
    // The list is created and taken only on the driver-message thread, so this first look
    // needs no lock.
    if (!ctx.PendingMoves) {
        return;
    }
    std::unique_ptr<PendingMoveList> moves;
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        moves = std::move(ctx.PendingMoves);
    }
    if (!moves || moves->empty()) {
        return;
    }
    ctx.Platform.StartWorker([pairs = std::move(*moves)](WorkerEnv& env) {
        env.Sleep(kPendingMoveDelayMs);
        for (const PendingMove& move : pairs) {
            // The name chosen when the move was queued may be taken by now: never replace.
            std::wstring target = move.Target;
            (void)RenameToFreeName(env.Files, move.Source, target);
        }
    });
}

}  // namespace restore
