// Records of held files and directories, the two in-memory tables, the cleanup list and the
// naming rules for held, released and restored objects. Platform-free: file-system effects go
// through StoreFileOps so the rules can be tested and fuzzed natively.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace restore {

enum class RecordState : std::uint32_t {
    Held = 0,
    Released = 1,
    Gone = 3,
};

struct HeldFileRecord {
    std::int64_t Size = 0;  // -1 for a directory
    std::uint64_t Info1 = 0;
    std::uint64_t Info2 = 0;
    std::uint64_t Info3 = 0;
    std::uint64_t Info4 = 0;
    std::wstring HeldPath;        // directory of FormerPath + hold name
    std::wstring FormerPath;      // drive-letter path before the deletion
    std::wstring VolumeName;      // NT volume name, e.g. \Device\HarddiskVolume2
    std::int64_t ExpiryTime = 0;  // seconds since 1970-01-01 UTC
    RecordState State = RecordState::Held;
};

// Ordered by plain UTF-16 code-unit comparison, so case matters. Key: HeldKey(record).
using HeldFileTable = std::map<std::wstring, HeldFileRecord>;

struct DeleteCandidate {
    std::wstring DosPath;
    std::wstring VolumeName;
    std::uint32_t NotHoldable = 0;
};

using DeleteCandidateTable = std::map<std::wstring, DeleteCandidate>;

// Full paths to delete for good at the next cleanup, in the order added.
using CleanupList = std::vector<std::wstring>;

// Hold names are "KZT" + a registry-form GUID: 3 + 38 characters.
constexpr std::size_t kHoldNameLength = 41;

// VolumeName + HeldPath without its drive letter and colon.
std::wstring HeldKey(const HeldFileRecord& record);
// VolumeName + path on the volume, with a "\" inserted when the path lacks one.
std::wstring CandidateKey(const std::wstring& volume, const std::wstring& path);
// VolumeName + drive-letter path without its drive letter and colon.
std::wstring CandidateKeyFromDosPath(const std::wstring& volume, const std::wstring& dosPath);

// Last component of a path (after its last "\"), the whole path when it has none.
std::wstring LastComponent(const std::wstring& path);
// The path up to and including its last "\" (empty when it has none).
std::wstring DirectoryPart(const std::wstring& path);

// "KZT{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
bool IsHoldName(const std::wstring& name);
// FormerPath + "_" + the last component of HeldPath.
std::wstring ReleaseName(const HeldFileRecord& record);
// True when the record has the shape of everything the service writes: a drive-letter
// FormerPath, HeldPath = directory of FormerPath + a hold name, no characters that are
// invalid in Windows paths (nor control characters in VolumeName). Records loaded from disk must pass this
// before they are trusted.
bool HasHeldPathShape(const HeldFileRecord& record);

// File-system effects of the store. The Windows implementation is in StoreWin.h.
class StoreFileOps {
public:
    virtual ~StoreFileOps() = default;
    // Renames, replacing an existing file. Returns 0 or the system error code.
    virtual std::uint32_t Rename(const std::wstring& from, const std::wstring& to) = 0;
    // True when a file or directory exists at the path.
    virtual bool Exists(const std::wstring& path) = 0;
    // Tells the shell that the item at the path was updated.
    virtual void NotifyUpdated(const std::wstring& path) = 0;
    // Deletes a file or a directory with all its content, without undo. Returns true when
    // the delete call itself succeeded (the caller checks whether the object is gone).
    virtual bool DeleteTree(const std::wstring& path) = 0;
};

// Inserts a copy of the record with FormerPath = newFormerPath (same State) under
// VolumeName + newFormerPath without its first two characters. A present key keeps its record.
void ReKeyCopy(HeldFileTable& table, const HeldFileRecord& record, const std::wstring& newFormerPath);

enum class ReleaseCaller {
    UiSelected,  // becomes Gone after a successful rename
    Expiry,      // stays Released
    ReleaseAll,  // stays Released
};

// Releases a Held record: marks it Released, inserts the re-keyed copy under the release name,
// renames the held copy to the release name and queues the name that now exists for deletion.
// Caller holds HeldFileLock. The record reference must point into `table`.
void ReleaseRecord(HeldFileTable& table, CleanupList& cleanup, HeldFileRecord& record, ReleaseCaller caller,
                   StoreFileOps& fs);

// Renames the held copy back to a free name at its former path. Returns false (and does
// nothing) unless the record is Held or Released; on true the caller erases the record,
// whether or not the rename itself succeeded.
[[nodiscard]] bool RestoreRecord(const HeldFileRecord& record, StoreFileOps& fs);

// Appends the last component's extension (or "_KZR") while something exists at the path.
std::wstring MakeUniquePath(const std::wstring& path, StoreFileOps& fs);

}  // namespace restore
