// "FileRestore.dat" on disk: loading it at the start and again until it could be read, and
// saving it whole. Free of <windows.h>.
#pragma once

#include "Database.h"
#include "HeldFileStore.h"
#include "StoreLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace restore {

// Writes one line to the service's event log.
using StoreLog = std::function<void(const std::wstring&)>;

// "FileRestore.dat" beside the running program file.
std::wstring DefaultDatabasePath();

// Loads the database at `path` (or, when only its ".tmp" sibling exists, from that sibling:
// a save was interrupted before its final move). A missing file loads nothing and is created
// empty; a file that exists but cannot be read (or whose presence cannot be checked) is logged
// and loads nothing, and is neither created nor cut. Records that are rejected are logged one
// line each. A file that reads short or does not parse cleanly (see Database.h) is first kept
// beside the database under "FileRestore.dat.damaged-<UTC time>", and the log says so; when it can
// be neither moved nor copied there, the load fails like an unreadable file. The hold time read is
// brought into kMinHoldMinutes..kMaxHoldMinutes. Returns false only when an existing file could
// not be read or kept aside.
bool LoadDatabase(const std::wstring& path, HeldFileTable& table, std::atomic<std::uint32_t>& holdMinutes,
                  const StoreLog& log);

// Whether FileRestore.dat has been read since the start. A file that exists but cannot be read
// (held open by another program, an I/O error, larger than the load accepts) is left as it is:
// nothing may be saved over it until a load has succeeded. The maintenance thread tries again
// at each pass; the failure is logged once, with its error code.
class DatabaseLoadGate {
public:
    // The start's load, before any worker thread exists: reads the file into `table`.
    bool LoadAtStart(const std::wstring& path, HeldFileTable& table, std::atomic<std::uint32_t>& holdMinutes,
                     const StoreLog& log);
    // A later attempt while the workers run; returns true at once after a successful load. The
    // file is read without the lock; its records then join the table under it, and a record
    // already there under the same key (captured since the start, so the newer) is kept. The
    // file's hold time applies unless another one was set since the first failed attempt.
    bool Retry(const std::wstring& path, HeldFileTable& table, StoreLock& heldFileLock,
               std::atomic<std::uint32_t>& holdMinutes, const StoreLog& log);
    bool Loaded() const { return loaded_; }

private:
    bool Attempt(const std::wstring& path, HeldFileTable& table, StoreLock* heldFileLock,
                 std::atomic<std::uint32_t>& holdMinutes, const StoreLog& log);

    // Touched by the start and then only by the maintenance thread, which starts after it.
    bool loaded_ = false;
    bool failed_ = false;
    bool failureLogged_ = false;
    std::uint32_t holdMinutesAtFailure_ = 0;
};

// Formats line 1 and, under the lock, every Held record; then writes the sibling temp file
// (writable only by local system and administrators), flushes it and moves it over the
// database in one step, so a crash leaves either the old or the new file whole.
// Returns false when nothing was replaced.
bool SaveDatabase(const std::wstring& path, std::uint32_t holdMinutes, const HeldFileTable& table,
                  StoreLock& heldFileLock, const StoreLog& log);

// What the file at `path` is now; Exists is false when it is missing or cannot be examined.
DatabaseFileIdentity QueryDatabaseFile(const std::wstring& path);

// The maintenance thread's saves: remembers what the last successful save wrote and left on
// disk, so a pass rewrites the file only when the table, the hold time or the file has changed.
class DatabaseSaver {
public:
    DatabaseSaver(std::wstring path, StoreLog log);

    enum class Outcome { Unchanged, Saved, Failed };

    // Saves now, whatever changed (the stop's save).
    Outcome Save(std::uint32_t holdMinutes, const HeldFileTable& table, StoreLock& heldFileLock);
    // Saves when DatabaseSaveNeeded says so; a failed save is tried again at the next call.
    Outcome SaveIfChanged(std::uint32_t holdMinutes, const HeldFileTable& table, StoreLock& heldFileLock);

    const DatabaseSaveMark& Mark() const { return mark_; }

private:
    std::wstring path_;
    StoreLog log_;
    DatabaseSaveMark mark_;
    // The file content is formatted here, save after save.
    std::string buffer_;
    // The Held records as the save found them, formatted after the lock is let go.
    std::vector<HeldFileRecord> records_;
};

// The database file of one run of the service: its path, the log its failures go to, and
// whether it has been read yet. The service loads it at the start; the maintenance tries again
// until that has succeeded and saves it.
class DatabaseFile {
public:
    DatabaseFile(std::wstring path, StoreLog log) : path_(std::move(path)), log_(std::move(log)) {}
    DatabaseFile(const DatabaseFile&) = delete;
    DatabaseFile& operator=(const DatabaseFile&) = delete;

    const std::wstring& Path() const { return path_; }
    const StoreLog& Log() const { return log_; }

    // See DatabaseLoadGate::LoadAtStart and Retry.
    bool LoadAtStart(HeldFileTable& table, std::atomic<std::uint32_t>& holdMinutes)
    {
        return gate_.LoadAtStart(path_, table, holdMinutes, log_);
    }
    bool Retry(HeldFileTable& table, StoreLock& heldFileLock, std::atomic<std::uint32_t>& holdMinutes)
    {
        return gate_.Retry(path_, table, heldFileLock, holdMinutes, log_);
    }
    bool Loaded() const { return gate_.Loaded(); }

private:
    std::wstring path_;
    StoreLog log_;
    DatabaseLoadGate gate_;
};

}  // namespace restore
