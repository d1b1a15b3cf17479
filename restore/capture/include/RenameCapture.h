// Renames and moves of directories that contain held objects. Records follow the directory;
// held copies that went into a recycle bin with it get their former names back later, from
// PendingMoveList, so the directory is complete when it is restored from the bin.
//
// PendingMoveList: a directory rename adds to the list that exists (or creates one when
// there is none), so pairs that no worker has taken yet are never dropped by the next
// rename. The list is taken over whole, under HeldFileLock, on the driver-message thread
// when a deletion is let go, and handed to a worker as its own copy.
#pragma once

#include "CaptureContext.h"

#include <string>
#include <vector>

namespace restore {

// Type 2. Replies first, then follows the directory. The notice only says which records and
// queued deletions to look at (those under the old path); where each object went is read from
// the object itself, found by its identity. The new name in the notice is never used.
void HandleRenameNotice(CaptureContext& ctx, const restore::DriverNotification& notification);

// `oldDosPath` is the directory's old drive-letter path. Records under it whose object is found
// by its identity (StoreFileOps::Locate) under its hold name take the paths it has now; the
// others stay as they are.
void MoveHeldUnderDirectory(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldDosPath);
// Re-keys one record copy to the held copy's path now (added to `reinsert`) or, when that is in
// a recycle bin, queues the rename of the held copy back to its name. Called with HeldFileLock held.
void ApplyDirectoryRename(CaptureContext& ctx, HeldFileRecord copy, const std::wstring& heldPathNow,
                          std::vector<HeldFileRecord>& reinsert);
// Forgets announced objects at or under `oldDosPath`.
void DropCandidatesUnder(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldDosPath);

// Takes the process-wide list over; when it holds pairs, a worker renames each source to its
// target after 10 ms. Called after a deletion is let go.
void StartPendingMoveWorker(CaptureContext& ctx);

}  // namespace restore
