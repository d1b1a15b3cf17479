// The service's answers to DeleteRequest, CandidateNotice, NotHoldableNotice and HeldQuery.
//
// Entry points for the driver-message thread (one notification at a time):
//   HandleDeleteNotification(ctx, notification, type)  types 0, 3, 4
//   AnswerHeldQuery(ctx, notification)                 type 1
//   HandleRenameNotice(ctx, notification)              type 2 (RenameCapture.h)
// Each sends its own reply through ctx.Platform.Reply. A DeleteRequest is answered as soon as
// its verdict is known; marking ancestors, dropping a let-go directory's candidate, starting
// queued recycle-bin moves and recording a held object follow the reply.
#pragma once

#include "CaptureContext.h"

#include <cstdint>
#include <string>

namespace restore {

constexpr std::uint32_t kDecisionHold = 0;
constexpr std::uint32_t kDecisionProceed = 1;

void HandleDeleteNotification(CaptureContext& ctx, const restore::DriverNotification& notification,
                              restore::NotificationType type);
void AnswerHeldQuery(CaptureContext& ctx, const restore::DriverNotification& notification);

// Decisions for a DeleteRequest: kDecisionHold or kDecisionProceed. A file is held when it
// was announced, whatever its mark; one that was not marks its ancestor directories (not
// the drive root) not holdable. A directory is held when announced and not marked.
// IsAnnounced and MarkFileAncestorsNotHoldable are FileDecision's two steps, which the handler
// takes on either side of the reply.
[[nodiscard]] bool IsAnnounced(CaptureContext& ctx, const restore::DriverNotification& notification);
void MarkFileAncestorsNotHoldable(CaptureContext& ctx, const restore::DriverNotification& notification);
[[nodiscard]] std::uint32_t FileDecision(CaptureContext& ctx,
                                         const restore::DriverNotification& notification);
[[nodiscard]] std::uint32_t DirectoryDecision(CaptureContext& ctx,
                                              const restore::DriverNotification& notification);

void AddCandidate(CaptureContext& ctx, const restore::DriverNotification& notification);
void MarkNotHoldable(CaptureContext& ctx, const restore::DriverNotification& notification);
// `path` is the path on the volume.
void DropCandidate(CaptureContext& ctx, const std::wstring& volume, const std::wstring& path);
void DropCandidateKey(CaptureContext& ctx, const std::wstring& key);
// The table key of a notification's object: its volume name + its drive-letter path without the
// drive letter and colon (CandidateKeyFromDosPath), so that objects on a volume mounted in a
// folder are keyed as their records are; CandidateKey when the volume has no DOS name.
std::wstring NotificationKey(CaptureContext& ctx, const restore::DriverNotification& notification);

// Records an object the driver is renaming to `holdName`; for a directory, gives earlier-held
// files inside it their names back so the directory is held whole.
// `identity` is the object's, read before the reply (unknown when it could not be read).
void RecordHeld(CaptureContext& ctx, const restore::DriverNotification& notification,
                const std::wstring& holdName, const FileIdentity& identity = FileIdentity{});
// Runs inside RecordHeld with HeldFileLock held.
void TakeOverInnerRecords(CaptureContext& ctx, const HeldFileRecord& directory);

// Builds the record RecordHeld inserts (no locks, no effects).
HeldFileRecord MakeHeldRecord(const restore::DriverNotification& notification, const std::wstring& formerPath,
                              const std::wstring& holdName, std::int64_t now, std::uint32_t holdMinutes);

}  // namespace restore
