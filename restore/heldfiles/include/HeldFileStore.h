// Records of held files and directories, the two in-memory tables, the cleanup list and the
// naming rules for held, released and restored objects. Platform-free: file-system effects go
// through StoreFileOps so the rules can be tested and fuzzed natively.
#pragma once

#include "HeldText.h"
#include "NodePool.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restore {

enum class RecordState : std::uint32_t {
    Held = 0,
    Released = 1,
    Gone = 3,
};

// What a file-system object is, as the volume knows it: serial number and file index. Read by
// the service itself from the object it holds or renames; FileRestore.dat has no line for it,
// so it is never saved and is read again from the held copy after a start.
struct FileIdentity {
    bool Known = false;
    std::uint32_t VolumeSerial = 0;
    std::uint64_t FileIndex = 0;

    bool operator==(const FileIdentity& other) const
    {
        return Known == other.Known && VolumeSerial == other.VolumeSerial && FileIndex == other.FileIndex;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct HeldFileRecord {
    std::int64_t Size = 0;  // -1 for a directory
    std::uint64_t Info1 = 0;
    std::uint64_t Info2 = 0;
    std::uint64_t Info3 = 0;
    std::uint64_t Info4 = 0;
    HeldText HeldPath;            // directory of FormerPath + hold name
    HeldText FormerPath;          // drive-letter path before the deletion
    HeldText VolumeName;          // NT volume name, e.g. \Device\HarddiskVolume2
    std::int64_t ExpiryTime = 0;  // seconds since 1970-01-01 UTC
    RecordState State = RecordState::Held;
    // The held object itself: a directory rename is followed by finding it again through this,
    // never through the names a notice carries. Not saved.
    FileIdentity Identity;
    // A release of this record has failed and was logged; cleared when a release gets through.
    bool ReleaseFailureLogged = false;
    // Reading Identity from the held copy: failed attempts, and when (seconds since 1970) the
    // maintenance may try again. Not saved: after a start every record is tried at once.
    std::uint32_t IdentifyFailures = 0;
    std::int64_t NextIdentifyTry = 0;
};

// Ordered by plain UTF-16 code-unit comparison, so case matters. Key: HeldKey(record). Searched
// with wide strings or keys alike.
//
// A map that counts its changes, so the database is rewritten only when something it holds
// has changed. Inserting and erasing count by themselves; code that changes a record in place
// (its State, paths, times or numbers) calls MarkChanged() under the same lock. The same
// bookkeeping lets the maintenance skip walks that cannot find anything due or finished.
class HeldFileTable {
    using Map = std::map<JoinedText, HeldFileRecord, JoinedTextLess,
                         PoolAllocator<std::pair<const JoinedText, HeldFileRecord>>>;

public:
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator cbegin() const { return map_.cbegin(); }
    const_iterator cend() const { return map_.cend(); }
    Map::reverse_iterator rbegin() { return map_.rbegin(); }
    Map::reverse_iterator rend() { return map_.rend(); }
    Map::const_reverse_iterator rbegin() const { return map_.rbegin(); }
    Map::const_reverse_iterator rend() const { return map_.rend(); }

    bool empty() const { return map_.empty(); }
    size_type size() const { return map_.size(); }
    template <typename K>
    size_type count(const K& key) const
    {
        return map_.count(Lookup(key));
    }
    template <typename K>
    iterator find(const K& key)
    {
        return map_.find(Lookup(key));
    }
    template <typename K>
    const_iterator find(const K& key) const
    {
        return map_.find(Lookup(key));
    }
    template <typename K>
    HeldFileRecord& at(const K& key)
    {
        const auto it = map_.find(Lookup(key));
        ThrowIfEnd(it == map_.end());
        return it->second;
    }
    template <typename K>
    const HeldFileRecord& at(const K& key) const
    {
        const auto it = map_.find(Lookup(key));
        ThrowIfEnd(it == map_.end());
        return it->second;
    }
    template <typename K>
    iterator lower_bound(const K& key)
    {
        return map_.lower_bound(Lookup(key));
    }
    template <typename K>
    const_iterator lower_bound(const K& key) const
    {
        return map_.lower_bound(Lookup(key));
    }
    template <typename K>
    iterator upper_bound(const K& key)
    {
        return map_.upper_bound(Lookup(key));
    }
    template <typename K>
    const_iterator upper_bound(const K& key) const
    {
        return map_.upper_bound(Lookup(key));
    }

    // Insertions: a present key keeps its record and nothing is counted.
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args)
    {
        return Counted(map_.emplace(std::forward<Args>(args)...));
    }
    template <typename Key, typename... Args>
    std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args)
    {
        return Counted(map_.try_emplace(std::forward<Key>(key), std::forward<Args>(args)...));
    }
    template <typename... Args>
    iterator emplace_hint(const_iterator hint, Args&&... args)
    {
        const size_type before = map_.size();
        iterator it = map_.emplace_hint(hint, std::forward<Args>(args)...);
        if (map_.size() != before) {
            Inserted(it->second);
        }
        return it;
    }

    iterator erase(iterator it)
    {
        ++changes_;
        return map_.erase(it);
    }
    iterator erase(const_iterator it)
    {
        ++changes_;
        return map_.erase(it);
    }
    template <typename K>
    size_type erase(const K& key)
    {
        const auto it = map_.find(Lookup(key));
        if (it == map_.end()) {
            return 0;
        }
        erase(it);
        return 1;
    }
    void clear()
    {
        if (!map_.empty()) {
            ++changes_;
        }
        map_.clear();
    }

    // Moves with every change of the content; never moves back.
    std::uint64_t ChangeCount() const { return changes_; }
    // A record was changed in place: its state, paths, times or numbers.
    void MarkChanged()
    {
        ++changes_;
        expiryKnown_ = false;
        mayHoldFinished_ = true;
        identifyKnown_ = false;
        ++identifyResets_;
    }

    // Maintenance bookkeeping, so a pass with nothing to do does not walk every record.
    // False only when no Held record can be due at `now`: a full expiry walk found the earliest
    // time of the records it left Held, later inserts lowered it, and nothing changed in place.
    bool MayHaveDue(std::int64_t now) const { return !expiryKnown_ || now >= earliestExpiry_; }
    void NoteExpiryWalk(std::int64_t earliestHeldExpiry)
    {
        expiryKnown_ = true;
        earliestExpiry_ = earliestHeldExpiry;
    }
    // False only when a purge left only Held records and none was inserted or changed since.
    bool MayHoldFinished() const { return mayHoldFinished_; }
    void NotePurged() { mayHoldFinished_ = false; }
    // False only when no Held record without identity may be tried at `now`: a whole walk over
    // the table (which the maintenance makes in slices, letting the lock go in between) noted
    // the earliest next try it left, nothing inserted since may be tried earlier, and nothing
    // changed in place. Identity and its tries are changed in place by that walk only.
    bool MayHaveIdentifyDue(std::int64_t now) const { return !identifyKnown_ || now >= identifyEarliest_; }
    // A walk begins; what it returns goes to EndIdentifyWalk.
    std::uint64_t BeginIdentifyWalk()
    {
        identifyInsertedEarliest_ = INT64_MAX;
        return identifyResets_;
    }
    // The walk reached the end of the table, leaving no record without identity that may be
    // tried before `earliestNextTry`. Records inserted meanwhile count too; a change in place
    // meanwhile leaves the next pass to walk again.
    void EndIdentifyWalk(std::uint64_t begun, std::int64_t earliestNextTry)
    {
        if (begun != identifyResets_) {
            return;
        }
        identifyKnown_ = true;
        identifyEarliest_ =
            earliestNextTry < identifyInsertedEarliest_ ? earliestNextTry : identifyInsertedEarliest_;
    }

private:
    // Lookups take a text or anything that views as a wide string, without a copy.
    static const JoinedText& Lookup(const JoinedText& key) { return key; }
    static std::wstring_view Lookup(std::wstring_view key) { return key; }
    static std::wstring_view Lookup(const std::wstring& key) { return key; }
    static std::wstring_view Lookup(const wchar_t* key) { return key; }

    static void ThrowIfEnd(bool atEnd)
    {
        if (atEnd) {
            throw std::out_of_range("HeldFileTable::at");
        }
    }
    std::pair<iterator, bool> Counted(std::pair<iterator, bool> result)
    {
        if (result.second) {
            Inserted(result.first->second);
        }
        return result;
    }
    // A new record can be due before anything the last expiry walk saw, or already finished.
    void Inserted(const HeldFileRecord& record)
    {
        ++changes_;
        if (record.State != RecordState::Held) {
            mayHoldFinished_ = true;
            return;
        }
        if (record.ExpiryTime < earliestExpiry_) {
            earliestExpiry_ = record.ExpiryTime;
        }
        if (!record.Identity.Known) {
            if (record.NextIdentifyTry < identifyEarliest_) {
                identifyEarliest_ = record.NextIdentifyTry;
            }
            if (record.NextIdentifyTry < identifyInsertedEarliest_) {
                identifyInsertedEarliest_ = record.NextIdentifyTry;
            }
        }
    }

    Map map_;
    std::uint64_t changes_ = 0;
    bool expiryKnown_ = false;
    std::int64_t earliestExpiry_ = INT64_MAX;
    bool mayHoldFinished_ = true;
    bool identifyKnown_ = false;
    std::int64_t identifyEarliest_ = INT64_MAX;
    std::int64_t identifyInsertedEarliest_ = INT64_MAX;
    std::uint64_t identifyResets_ = 0;
};

struct DeleteCandidate {
    std::wstring DosPath;
    std::wstring VolumeName;
    std::uint32_t NotHoldable = 0;
};

using DeleteCandidateTable = std::map<std::wstring, DeleteCandidate>;

// One object to delete for good at the next cleanup.
struct CleanupEntry {
    CleanupEntry() = default;
    CleanupEntry(std::wstring path, std::wstring volumeName = {}, FileIdentity identity = {})
        : Path(std::move(path)), VolumeName(std::move(volumeName)), Identity(identity)
    {
    }
    CleanupEntry(const wchar_t* path) : Path(path) {}

    std::wstring Path;        // full drive-letter path
    std::wstring VolumeName;  // NT volume of Path, so a rename of a directory above can move it
    FileIdentity Identity;    // the object the release rename moved there; without it nothing is done
    // Cleanups that found it still there, and when (seconds since 1970) the next may try again.
    std::uint32_t Failures = 0;
    std::int64_t NextTry = 0;
};

// The objects to delete for good at the next cleanup, in the order added.
using CleanupList = std::vector<CleanupEntry>;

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

// Error codes the file operations report (Win32 values).
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorAlreadyExists = 183;
// The path no longer leads to the object meant (a link on the way, a swapped folder, another
// object under the name): nothing was done. An application-defined code (bit 29 set).
constexpr std::uint32_t kErrorNotTheHeldObject = 0x20000001u;

enum class DeleteOutcome {
    Deleted,  // the delete calls succeeded (the caller checks whether the object is gone)
    Failed,   // something stood in the way; trying again may help
    Refused,  // the path leads to something other than the queued object: left alone
};

// File-system effects of the store. The Windows implementation (WinStoreFileOps) acts only on
// the object a path is meant to name: it opens without following links, checks what it opened
// and then renames or deletes through that handle. An object with more than one name (a hard
// link) is never renamed or deleted: the other names would be the object too.
class StoreFileOps {
public:
    virtual ~StoreFileOps() = default;
    // Renames the object at `from` to `to`, which must be in the same folder. Never replaces:
    // returns kErrorAlreadyExists when `to` is taken, kErrorNotTheHeldObject when `from` does
    // not lead to an object in that folder, or to `expected` when that is known. Returns 0 or
    // the system error code; on success `moved` (when given) gets the identity of the renamed
    // object.
    virtual std::uint32_t RenameObject(const std::wstring& from, const std::wstring& to,
                                       const FileIdentity& expected, FileIdentity* moved) = 0;
    std::uint32_t Rename(const std::wstring& from, const std::wstring& to, FileIdentity* moved = nullptr)
    {
        return RenameObject(from, to, FileIdentity{}, moved);
    }
    // Reads the identity of the object at `path` with the checks of a rename (itself, not a
    // link, in that folder, one name), without changing anything. Returns 0, the system error
    // of the open, or kErrorNotTheHeldObject with `reason` set.
    virtual std::uint32_t Identify(const std::wstring& path, FileIdentity* identity,
                                   std::wstring* reason) = 0;
    // Finds the object by its identity on the volume of `onVolumeOf` (a drive-letter path the
    // service made) and returns its drive-letter path as the system names the open object now;
    // empty when it is not there, is a link or has more than one name.
    virtual std::wstring Locate(const FileIdentity& identity, const std::wstring& onVolumeOf) = 0;
    // True when a file or directory exists at the path.
    virtual bool Exists(const std::wstring& path) = 0;
    // Tells the shell that the item at the path was updated.
    virtual void NotifyUpdated(const std::wstring& path) = 0;
    // Deletes the queued object, a directory with all its content, without undo and without
    // going through any link inside it (a link goes as a link). An entry without an identity,
    // or whose path leads to another object, is refused.
    virtual DeleteOutcome DeleteTree(const CleanupEntry& entry) = 0;
    // A line for the service's event log.
    virtual void Warn(const std::wstring& text) { (void)text; }
};

// `finalPath` as the system reports the path of an open object (optionally "\\?\" or
// "\\?\UNC\" in front) names the same place as the drive-letter path `expected`, without
// regard to case as Windows compares names.
bool IsSameObjectPath(std::wstring_view expected, std::wstring_view finalPath);

// True when `to` names an object in the same folder as `from` (both non-empty names).
bool IsInSameFolder(const std::wstring& from, const std::wstring& to);

// Renames `from` to `to` without replacing anything; when `to` is taken meanwhile, goes on to
// the next free name (MakeUniquePath's suffix) a few times. `to` ends as the last name tried.
// Returns what the last rename returned.
std::uint32_t RenameToFreeName(StoreFileOps& fs, const std::wstring& from, std::wstring& to,
                               FileIdentity* moved = nullptr, const FileIdentity& expected = FileIdentity{});

// A directory on `volume` was moved away from `oldDosPath` (its former drive-letter path): every
// queued deletion at or under it is found again by its identity and takes the path the system
// gives the object now. The new name a notice carries is never used: the renaming program wrote
// it through its own drive letters. Entries not found keep their path, which no longer leads to
// their object, so nothing is done there. Returns how many moved.
std::size_t MoveQueuedUnder(CleanupList& cleanup, const std::wstring& volume, const std::wstring& oldDosPath,
                            StoreFileOps& fs);
// True for `path` itself and everything below it, never for a sibling that only shares the
// beginning of its name ("\A\Old" must not take "\A\Older" along).
bool IsAtOrUnder(std::wstring_view path, std::wstring_view directory);

// Inserts a copy of the record with FormerPath = newFormerPath (same State) under
// VolumeName + newFormerPath without its first two characters. A present key keeps its record.
void ReKeyCopy(HeldFileTable& table, const HeldFileRecord& record, const std::wstring& newFormerPath);

enum class ReleaseCaller {
    UiSelected,  // becomes Gone after a successful rename
    Expiry,      // stays Released
    ReleaseAll,  // stays Released
};

// Releases a Held record: renames the held copy, checked against the record's identity (read
// from the held copy first when not known yet), to the release name (or the next free name after
// it), queues that object with its identity for deletion and inserts the re-keyed copy under the
// name; the record becomes Released (Gone for the UI's single release).
// When the held copy is gone, or the path leads to something else (a link, another object, an
// object with more than one name), nothing is queued and the record ends with the next purge.
// When the rename fails otherwise (the copy is open without delete sharing, for example), the
// record stays Held with its hold ended (ExpiryTime 0), so the next maintenance pass tries again;
// the first failure of a record is logged through fs.Warn. Returns true when the record left Held.
// Caller holds HeldFileLock. The record reference must point into `table`.
bool ReleaseRecord(HeldFileTable& table, CleanupList& cleanup, HeldFileRecord& record, ReleaseCaller caller,
                   StoreFileOps& fs);

// Renames the held copy back to a free name at its former path, never replacing anything.
// Returns false (and does nothing) unless the record is Held or Released; on true the caller
// erases the record, whether or not the rename itself succeeded.
[[nodiscard]] bool RestoreRecord(const HeldFileRecord& record, StoreFileOps& fs);

// Appends the last component's extension (or "_KZR") while something exists at the path.
std::wstring MakeUniquePath(const std::wstring& path, StoreFileOps& fs);
// What MakeUniquePath appends to the path.
std::wstring UniqueSuffix(const std::wstring& path);

}  // namespace restore
