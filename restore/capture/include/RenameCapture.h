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

// Type 2. Replies first, then follows the directory.
void HandleRenameNotice(CaptureContext& ctx, const restore::DriverNotification& notification);

// `oldPath` is the directory's old path on the volume, `newPath` its new drive-letter path.
void MoveHeldUnderDirectory(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldPath,
                            const std::wstring& newPath);
// Re-keys one record copy (added to `reinsert`) or, when the directory went into a recycle
// bin, queues the rename of its held copy back to its name. Called with HeldFileLock held.
void ApplyDirectoryRename(CaptureContext& ctx, HeldFileRecord copy, const std::wstring& oldPath,
                          const std::wstring& newPath, std::vector<HeldFileRecord>& reinsert);
// Forgets announced objects at or under `oldPath`.
void DropCandidatesUnder(CaptureContext& ctx, const std::wstring& volume, const std::wstring& oldPath);

// Takes the process-wide list over; when it holds pairs, a worker renames each source to its
// target after 10 ms. Called after a deletion is let go.
void StartPendingMoveWorker(CaptureContext& ctx);

}  // namespace restore
