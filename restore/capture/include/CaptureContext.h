// What the notification handlers of deletion capture work on: the service's tables and
// locks, the hold time, and the platform seams (process image names, drive-letter paths,
// replies to the driver, clock, GUIDs, worker threads, file renames). The service builds one
// CaptureContext and passes it to the entry points of DeleteCapture.h and RenameCapture.h
// from its driver-message thread; tests build one over fakes.
#pragma once

#include "DriverProtocol.h"
#include "HeldFileStore.h"
#include "StoreLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace restore {

// One queued rename of a held copy that went into a recycle bin with its directory.
struct PendingMove {
    std::wstring Target;
    std::wstring Source;
};
using PendingMoveList = std::vector<PendingMove>;

// What a worker thread may use. Both live as long as the process, so a worker that nobody
// waits for never outlives them.
struct WorkerEnv {
    StoreFileOps& Files;
    std::function<void(std::uint32_t ms)> Sleep;
};

class CapturePlatform {
public:
    // Device-form image path of the process; empty when it cannot be opened.
    virtual std::wstring ImageNameOf(std::uint32_t processId) = 0;
    // The notification's path in drive-letter form (DOS name of its volume + path).
    virtual std::wstring DosPathOf(const restore::DriverNotification& notification) = 0;
    // The system's case mapping.
    virtual std::wstring UpperCase(std::wstring_view text) = 0;
    // "KZT" + a new registry-form GUID.
    virtual std::wstring NewHoldName() = 0;
    // Sends `length` bytes of the reply (zero past its 104 bytes) on the driver port.
    virtual void Reply(const restore::NotificationReply& reply, std::size_t length) = 0;
    // Seconds since 1970-01-01 UTC.
    virtual std::int64_t Now() = 0;
    virtual void Sleep(std::uint32_t ms) = 0;
    // Runs `body` on a new thread that nobody waits for.
    virtual void StartWorker(std::function<void(WorkerEnv&)> body) = 0;

protected:
    ~CapturePlatform() = default;
};

struct CaptureContext {
    HeldFileTable& HeldFiles;
    DeleteCandidateTable& Candidates;
    StoreLock& HeldFileLock;
    StoreLock& CandidateLock;
    const std::atomic<std::uint32_t>& HoldMinutes;
    StoreFileOps& Files;
    CapturePlatform& Platform;
    // Absent or one list; created by directory renames, taken by the pending-move worker.
    // Guarded by HeldFileLock.
    std::unique_ptr<PendingMoveList> PendingMoves;
    // The deletions the maintenance has queued (guarded by HeldFileLock); a directory rename
    // moves those under it. Null: none are followed.
    CleanupList* Cleanup = nullptr;
};

}  // namespace restore
