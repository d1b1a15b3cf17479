#include "DeleteCapture.h"

#include "CaptureRules.h"
#include "RenameCapture.h"

#include <utility>

namespace restore {

using restore::DriverNotification;
using restore::NotificationType;

namespace {

constexpr std::uint32_t kTakeOverDelayMs = 100;
constexpr std::uint32_t kRetryDelayMs = 100;
constexpr std::uint32_t kRetryPauseMs = 50;
constexpr int kRetryAttempts = 4;

// Marks every directory from `start` upwards not holdable, stopping before the drive root
// ("C:" or "C:\"). Entries already present keep what they have. The key of each ancestor is
// a prefix of the key of the one below it, so one key buffer is cut down instead of building
// a new key per level.
void MarkAncestorsNotHoldable(DeleteCandidateTable& table, const std::wstring& volume,
                              std::wstring_view start)
{
    std::wstring_view path = start;
    if (path.size() <= 3) {
        return;
    }
    std::wstring key = CandidateKeyFromDosPath(volume, std::wstring(path));
    const std::size_t keyExtra = key.size() - path.size();
    while (path.size() > 3) {
        key.resize(path.size() + keyExtra);
        auto it = table.lower_bound(key);
        if (it == table.end() || it->first != key) {
            table.emplace_hint(it, key, DeleteCandidate{std::wstring(path), volume, 1});
        }
        path = CutBeforeLastSlash(path);
    }
}

// Renames the held directory into place when the driver had not done it yet when the inner
// records were taken over.
void RetryDirectoryRename(WorkerEnv& env, const HeldFileRecord& directory)
{
    env.Sleep(kRetryDelayMs);
    for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
        if (env.Files.Rename(directory.FormerPath, directory.HeldPath, nullptr) != kErrorAccessDenied) {
            return;
        }
        if (attempt < kRetryAttempts) {
            env.Sleep(kRetryPauseMs);
        }
    }
}

}  // namespace

std::wstring NotificationKey(CaptureContext& ctx, const DriverNotification& notification)
{
    // Keys are the volume name + the drive-letter path without its drive: for a volume mounted
    // in a folder that path begins with the folder, which the path on the volume lacks.
    const std::wstring dosPath = ctx.Platform.DosPathOf(notification);
    if (dosPath.size() < 2) {
        return CandidateKey(notification.VolumeName, notification.Path);
    }
    return CandidateKeyFromDosPath(notification.VolumeName, dosPath);
}

void HandleDeleteNotification(CaptureContext& ctx, const DriverNotification& notification,
                              NotificationType type)
{
    const std::wstring imageName = ctx.Platform.ImageNameOf(notification.ProcessId);
    restore::NotificationReply reply = restore::MakeReply(notification);
    std::wstring holdName;
    FileIdentity identity;
    bool markAncestors = false;
    bool dropCandidate = false;
    bool startPendingMoves = false;

    if (!IsCapturedProcess(imageName) || IsExcludedPath(ctx.Platform.UpperCase(notification.Path))) {
        reply.Verdict = restore::kVerdictProceed;
    } else if (type == NotificationType::CandidateNotice) {
        AddCandidate(ctx, notification);
    } else if (type == NotificationType::NotHoldableNotice) {
        MarkNotHoldable(ctx, notification);
    } else if (type == NotificationType::DeleteRequest) {
        std::uint32_t decision = kDecisionProceed;
        if (notification.IsDirectory) {
            decision = DirectoryDecision(ctx, notification);
        } else if (IsAnnounced(ctx, notification)) {
            decision = kDecisionHold;
        } else {
            markAncestors = true;
        }
        if (decision == kDecisionProceed) {
            reply.Verdict = restore::kVerdictProceed;
            // A file let go has no entry (IsAnnounced just looked), so only a directory can
            // have one to drop.
            dropCandidate = notification.IsDirectory;
            startPendingMoves = true;
        } else {
            holdName = ctx.Platform.NewHoldName();
            restore::SetHoldName(reply, holdName);
            // Which object is held, read while it is still under its name and its deletion
            // waits for this answer: later a directory rename is followed through it. Unknown
            // when it cannot be read; the maintenance reads it from the held copy then.
            std::wstring reason;
            if (ctx.Files.Identify(ctx.Platform.DosPathOf(notification), &identity, &reason) != 0) {
                identity = FileIdentity{};
            }
        }
    }

    ctx.Platform.Reply(reply, sizeof(reply));

    // The rest waits until the driver has its answer, which the deleting process is blocked on.
    // Only this thread uses the candidate table and the pending moves, so doing this after the
    // reply instead of before it changes nothing anyone can see.
    if (markAncestors) {
        MarkFileAncestorsNotHoldable(ctx, notification);
    }
    if (dropCandidate) {
        DropCandidateKey(ctx, NotificationKey(ctx, notification));
    }
    if (startPendingMoves) {
        StartPendingMoveWorker(ctx);
    }
    if (!holdName.empty()) {
        // The driver renames the object while it is recorded.
        RecordHeld(ctx, notification, holdName, identity);
    }
}

bool IsAnnounced(CaptureContext& ctx, const DriverNotification& notification)
{
    const std::wstring key = NotificationKey(ctx, notification);
    StoreLockGuard guard(ctx.CandidateLock);
    return ctx.Candidates.count(key) != 0;
}

void MarkFileAncestorsNotHoldable(CaptureContext& ctx, const DriverNotification& notification)
{
    const std::wstring dosPath = ctx.Platform.DosPathOf(notification);
    StoreLockGuard guard(ctx.CandidateLock);
    MarkAncestorsNotHoldable(ctx.Candidates, notification.VolumeName, CutBeforeLastSlash(dosPath));
}

std::uint32_t FileDecision(CaptureContext& ctx, const DriverNotification& notification)
{
    if (IsAnnounced(ctx, notification)) {
        return kDecisionHold;
    }
    MarkFileAncestorsNotHoldable(ctx, notification);
    return kDecisionProceed;
}

std::uint32_t DirectoryDecision(CaptureContext& ctx, const DriverNotification& notification)
{
    // Only this thread changes the candidate table, so the emptiness test needs no lock.
    if (ctx.Candidates.empty()) {
        return kDecisionProceed;
    }
    const std::wstring key = NotificationKey(ctx, notification);
    StoreLockGuard guard(ctx.CandidateLock);
    auto it = ctx.Candidates.find(key);
    if (it == ctx.Candidates.end() || it->second.NotHoldable != 0) {
        return kDecisionProceed;
    }
    return kDecisionHold;
}

void AddCandidate(CaptureContext& ctx, const DriverNotification& notification)
{
    std::wstring dosPath = ctx.Platform.DosPathOf(notification);
    std::wstring key = CandidateKeyFromDosPath(notification.VolumeName, dosPath);
    StoreLockGuard guard(ctx.CandidateLock);
    ctx.Candidates.try_emplace(std::move(key),
                               DeleteCandidate{std::move(dosPath), notification.VolumeName, 0});
}

void MarkNotHoldable(CaptureContext& ctx, const DriverNotification& notification)
{
    const std::wstring key = NotificationKey(ctx, notification);
    StoreLockGuard guard(ctx.CandidateLock);
    auto it = ctx.Candidates.find(key);
    if (it == ctx.Candidates.end()) {
        return;
    }
    it->second.NotHoldable = 1;
    const std::wstring dosPath = it->second.DosPath;
    const std::wstring volume = it->second.VolumeName;
    MarkAncestorsNotHoldable(ctx.Candidates, volume, CutBeforeLastSlash(dosPath));
}

void DropCandidate(CaptureContext& ctx, const std::wstring& volume, const std::wstring& path)
{
    if (ctx.Candidates.empty()) {
        return;
    }
    DropCandidateKey(ctx, CandidateKey(volume, path));
}

void DropCandidateKey(CaptureContext& ctx, const std::wstring& key)
{
    if (ctx.Candidates.empty()) {
        return;
    }
    StoreLockGuard guard(ctx.CandidateLock);
    ctx.Candidates.erase(key);
}

HeldFileRecord MakeHeldRecord(const DriverNotification& notification, const std::wstring& formerPath,
                              const std::wstring& holdName, std::int64_t now, std::uint32_t holdMinutes)
{
    HeldFileRecord record;
    record.State = RecordState::Held;
    record.FormerPath = formerPath;
    record.VolumeName = notification.VolumeName;
    record.Info1 = notification.Info1;
    record.Info2 = notification.Info2;
    record.Info3 = notification.Info3;
    record.Info4 = notification.Info4;
    record.ExpiryTime = now + static_cast<std::int64_t>(holdMinutes) * 60;
    record.Size = notification.IsDirectory ? -1 : notification.Size;
    record.HeldPath = DirectoryPart(formerPath) + holdName.substr(0, kHoldNameLength);
    return record;
}

void RecordHeld(CaptureContext& ctx, const DriverNotification& notification, const std::wstring& holdName,
                const FileIdentity& identity)
{
    HeldFileRecord record = MakeHeldRecord(notification, ctx.Platform.DosPathOf(notification), holdName,
                                           ctx.Platform.Now(), ctx.HoldMinutes.load());
    record.Identity = identity;

    StoreLockGuard guard(ctx.HeldFileLock);
    ctx.HeldFiles.try_emplace(HeldKey(record), record);
    DropCandidate(ctx, record.VolumeName, record.FormerPath.substr(2).str());
    if (notification.IsDirectory) {
        TakeOverInnerRecords(ctx, record);
    }
    ctx.Files.NotifyUpdated(record.HeldPath);
}

void TakeOverInnerRecords(CaptureContext& ctx, const HeldFileRecord& directory)
{
    // The driver renames the directory only after it has the reply.
    ctx.Platform.Sleep(kTakeOverDelayMs);

    const std::wstring dirFormer = directory.FormerPath;
    const std::wstring dirHeld = directory.HeldPath;
    const std::wstring inner = dirFormer + L"\\";
    bool retryDirectory = false;

    for (auto it = ctx.HeldFiles.begin(); it != ctx.HeldFiles.end();) {
        HeldFileRecord& record = it->second;
        if (record.State != RecordState::Held || !record.FormerPath.StartsWith(inner)) {
            ++it;
            continue;
        }
        const std::wstring from = dirHeld + record.HeldPath.substr(dirFormer.size());
        const std::wstring to = dirHeld + record.FormerPath.substr(dirFormer.size());
        // None of these renames replaces anything, and each acts only on the held copy itself.
        const std::uint32_t error = ctx.Files.Rename(from, to, nullptr);
        if (error == kErrorAccessDenied) {
            std::wstring releaseName = ReleaseName(record);
            (void)RenameToFreeName(ctx.Files, record.HeldPath, releaseName);
        } else if (error == kErrorPathNotFound) {
            // The directory is still under its old name: put the file back there and move
            // the directory afterwards.
            retryDirectory = true;
            (void)ctx.Files.Rename(record.HeldPath, record.FormerPath, nullptr);
        }
        record.State = RecordState::Gone;
        it = ctx.HeldFiles.erase(it);
    }

    if (retryDirectory) {
        ctx.Platform.StartWorker([directory](WorkerEnv& env) { RetryDirectoryRename(env, directory); });
    }
}

void AnswerHeldQuery(CaptureContext& ctx, const DriverNotification& notification)
{
    restore::NotificationReply reply = restore::MakeReply(notification);
    // The volume name directly followed by the path; for a volume mounted in a folder, by the
    // drive-letter path without its drive, as the records are keyed.
    const std::wstring key = notification.Path.empty() || notification.Path[0] != L'\\'
                                 ? notification.VolumeName + notification.Path
                                 : NotificationKey(ctx, notification);
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        auto it = ctx.HeldFiles.find(key);
        reply.Verdict = (it != ctx.HeldFiles.end() && it->second.State != RecordState::Gone)
                            ? restore::kVerdictIsHeldCopy
                            : restore::kVerdictNotHeldCopy;
    }
    ctx.Platform.Reply(reply, restore::ReplyLengthFor(NotificationType::HeldQuery, notification.ReplyLength));
}

}  // namespace restore
