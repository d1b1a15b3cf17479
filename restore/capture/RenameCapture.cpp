#include "RenameCapture.h"

#include "CaptureRules.h"

#include <memory>
#include <utility>

namespace restore {

using restore::DriverNotification;

namespace {

constexpr std::uint32_t kPendingMoveDelayMs = 10;
constexpr std::size_t kNtPrefixLength = 4;  // "\??\" before the new drive-letter path

// True for `path` itself and everything below it, never for a sibling that only shares
// the beginning of its name ("\A\Old" must not take "\A\Older" along).
bool IsAtOrUnder(std::wstring_view path, std::wstring_view directory)
{
    return BeginsWith(path, directory) &&
           (path.size() == directory.size() || path[directory.size()] == L'\\');
}

}  // namespace

void HandleRenameNotice(CaptureContext& ctx, const DriverNotification& notification)
{
    restore::NotificationReply reply = restore::MakeReply(notification);
    ctx.Platform.Reply(reply, sizeof(reply));

    if (IsIgnoredRename(notification.Path, notification.SecondPath) || !notification.IsDirectory) {
        return;
    }
    const std::wstring newPath(DropFront(notification.Path, kNtPrefixLength));
    const std::wstring& oldPath = notification.SecondPath;
    // Without both paths every record on the volume would look like it is under the
    // directory.
    if (newPath.empty() || oldPath.empty()) {
        return;
    }
    MoveHeldUnderDirectory(ctx, notification.VolumeName, oldPath, newPath);
    DropCandidatesUnder(ctx, notification.VolumeName, oldPath);
}

void MoveHeldUnderDirectory(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldPath,
                            const std::wstring& newPath)
{
    StoreLockGuard guard(ctx.HeldFileLock);
    if (!ctx.PendingMoves) {
        ctx.PendingMoves = std::make_unique<PendingMoveList>();
    }
    const std::wstring inner = oldPath + L"\\";
    std::vector<HeldFileRecord> reinsert;
    for (auto it = ctx.HeldFiles.begin(); it != ctx.HeldFiles.end();) {
        HeldFileRecord& record = it->second;
        if (record.VolumeName != volume || !record.FormerPath.substr(2).StartsWith(inner)) {
            ++it;
            continue;
        }
        HeldFileRecord copy = record;
        record.State = RecordState::Gone;
        ApplyDirectoryRename(ctx, std::move(copy), oldPath, newPath, reinsert);
        it = ctx.HeldFiles.erase(it);
    }
    for (HeldFileRecord& record : reinsert) {
        std::wstring key = HeldKey(record);
        ctx.HeldFiles.try_emplace(std::move(key), std::move(record));
    }
    // Released copies waiting for deletion moved with the directory too: their queued paths
    // follow, so the deletion never lands on whatever takes the old path later.
    if (ctx.Cleanup != nullptr) {
        (void)MoveQueuedUnder(*ctx.Cleanup, volume, oldPath, newPath);
    }
}

void ApplyDirectoryRename(CaptureContext& ctx, HeldFileRecord copy, const std::wstring& oldPath,
                          const std::wstring& newPath, std::vector<HeldFileRecord>& reinsert)
{
    const std::wstring tailFormer = copy.FormerPath.substr(oldPath.size() + 2);
    const std::wstring tailHeld = copy.HeldPath.substr(oldPath.size() + 2);

    if (!IsRecycleBinPath(ctx.Platform.UpperCase(DropFront(newPath, 2)))) {
        copy.FormerPath = newPath + tailFormer;
        copy.HeldPath = newPath + tailHeld;
        reinsert.push_back(std::move(copy));
        return;
    }

    // In a recycle bin the directory must come back complete: the held copy gets its name
    // back and the record ends.
    std::wstring target = newPath + tailFormer;
    std::wstring source = newPath + tailHeld;
    if (target != source) {
        target = MakeUniquePath(target, ctx.Files);
        if (!ctx.PendingMoves) {
            ctx.PendingMoves = std::make_unique<PendingMoveList>();
        }
        ctx.PendingMoves->push_back(PendingMove{std::move(target), std::move(source)});
    }
}

void DropCandidatesUnder(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldPath)
{
    if (ctx.Candidates.empty()) {
        return;
    }
    StoreLockGuard guard(ctx.CandidateLock);
    for (auto it = ctx.Candidates.begin(); it != ctx.Candidates.end();) {
        const DeleteCandidate& candidate = it->second;
        if (candidate.VolumeName == volume && IsAtOrUnder(DropFront(candidate.DosPath, 2), oldPath)) {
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
