// In-memory stand-ins for the held-file table's seams (file system, lock) and records to fill it.
#pragma once

#include "HeldFileStore.h"
#include "StoreLock.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace restore::test {

// Keeps a file system as a set of paths and answers renames, look-ups and deletions from it, while
// scripted maps make chosen paths fail. A test fills the set and the scripts first, runs the table
// code, then reads what was recorded about renames, deletions, notices and warnings. An identity
// stored for a path moves with it on a rename, so a queued deletion can be compared with the
// object it came from. The lock beside it only counts, and the builders derive matching paths and
// keys from one number.
class FakeFiles : public StoreFileOps {
public:
    std::set<std::wstring> existing;
    std::map<std::wstring, std::uint32_t> renameErrors;  // source -> error
    std::map<std::wstring, int> stubborn;                // path -> deletions that leave it
    std::vector<std::pair<std::wstring, std::wstring>> renames;
    std::vector<std::wstring> notified;
    std::vector<std::wstring> deletes;
    std::set<std::wstring> takenAtRename;             // free when looked at, taken when renamed onto
    std::set<std::wstring> refused;                   // paths that lead elsewhere: deletion refused
    std::map<std::wstring, FileIdentity> identities;  // path -> the object there (when known)
    std::map<std::uint64_t, std::wstring> located;    // file index -> where Locate finds it
    std::vector<std::wstring> warnings;
    std::uint64_t lastIndex = 0;

    std::uint32_t RenameObject(const std::wstring& from, const std::wstring& to, const FileIdentity& expected,
                               FileIdentity* moved) override
    {
        // Recorded before any check, so refused and failed attempts count as renames too.
        renames.emplace_back(from, to);
        if (auto e = renameErrors.find(from); e != renameErrors.end()) {
            return e->second;
        }
        // A source with no stored identity passes this check; only a stored one that differs is
        // refused.
        if (expected.Known) {
            const auto there = identities.find(from);
            if (there != identities.end() && there->second != expected) {
                return kErrorNotTheHeldObject;
            }
        }
        // The target is looked at before the source, so a taken name wins over a missing source. A
        // name from takenAtRename joins existing here, so the next Exists call sees it as taken.
        if (existing.count(to) != 0 || takenAtRename.count(to) != 0) {
            existing.insert(to);
            return kErrorAlreadyExists;  // never replaces
        }
        if (existing.erase(from) == 0) {
            return 2;  // file not found
        }
        existing.insert(to);
        // Without a stored identity the mover gets a new one, but it is not stored: a later
        // Identify of the target makes another.
        FileIdentity id{true, 7, ++lastIndex};
        if (auto there = identities.find(from); there != identities.end()) {
            id = there->second;
            identities.erase(there);
            identities[to] = id;
        }
        if (moved != nullptr) {
            *moved = id;
        }
        return 0;
    }
    std::uint32_t Identify(const std::wstring& path, FileIdentity* identity, std::wstring* reason) override
    {
        // This is the one scripted rename error that also stops Identify. A sharing violation does
        // not, so a copy that is open can still be identified.
        if (auto e = renameErrors.find(path);
            e != renameErrors.end() && e->second == kErrorNotTheHeldObject) {
            *reason = L"scripted";
            return kErrorNotTheHeldObject;
        }
        if (existing.count(path) == 0) {
            return 2;
        }
        // The first look makes an identity and stores it, so later looks agree: with lastIndex at
        // 0, a path gets index 1001 and keeps it.
        auto there = identities.find(path);
        if (there == identities.end()) {
            there = identities.emplace(path, FileIdentity{true, 7, 1000 + ++lastIndex}).first;
        }
        *identity = there->second;
        return 0;
    }
    std::wstring Locate(const FileIdentity& identity, const std::wstring&) override
    {
        const auto it = located.find(identity.FileIndex);
        return it == located.end() ? std::wstring() : it->second;
    }
    void Warn(const std::wstring& text) override { warnings.push_back(text); }
    bool Exists(const std::wstring& path) override { return existing.count(path) != 0; }
    void NotifyUpdated(const std::wstring& path) override { notified.push_back(path); }
    DeleteOutcome DeleteTree(const CleanupEntry& entry) override
    {
        const std::wstring& path = entry.Path;
        // Noted even when the deletion is refused or fails, so tests can count attempts.
        deletes.push_back(path);
        if (refused.count(path) != 0 || !entry.Identity.Known) {
            return DeleteOutcome::Refused;
        }
        // A count of 2 makes two calls fail and lets the third one delete.
        if (auto s = stubborn.find(path); s != stubborn.end() && s->second > 0) {
            --s->second;
            return DeleteOutcome::Failed;
        }
        return existing.erase(path) != 0 ? DeleteOutcome::Deleted : DeleteOutcome::Failed;
    }
};

class FakeLock : public StoreLock {
public:
    int depth = 0;
    int maxDepth = 0;
    int acquisitions = 0;
    void Lock() override
    {
        ++depth;
        ++acquisitions;
        // Keeps the deepest nesting seen; a value above 1 means the lock was taken again while
        // held.
        maxDepth = depth > maxDepth ? depth : maxDepth;
    }
    void Unlock() override { --depth; }
};

inline std::wstring Guid(int n)
{
    std::wstring hex(8, L'0');
    // Fills the eight digits from the right, four bits at a time: 26 gives 0000001A.
    for (int i = 7; i >= 0; --i, n >>= 4) {
        hex[i] = L"0123456789ABCDEF"[n & 0xF];
    }
    return L"{" + hex + L"-1111-2222-3333-444455556666}";
}

// A Held record of a file C:\Dir\name held as C:\Dir\KZT{…n…} on \Device\HarddiskVolume2.
inline HeldFileRecord MakeRecord(const std::wstring& dir, const std::wstring& name, int n,
                                 std::int64_t expiry = 100)
{
    HeldFileRecord r;
    r.Size = 10 + n;
    r.Info1 = 1;
    r.Info2 = 2;
    r.Info3 = 3;
    r.Info4 = 4;
    r.FormerPath = dir + L"\\" + name;
    // The table key comes from this path, not from the name, so two records in one directory need
    // different values of n or the second insert is dropped.
    r.HeldPath = dir + L"\\KZT" + Guid(n);
    r.VolumeName = L"\\Device\\HarddiskVolume2";
    r.ExpiryTime = expiry;
    r.State = RecordState::Held;
    return r;
}

// The paths of the queued deletions, in order.
inline std::vector<std::wstring> QueuedPaths(const CleanupList& cleanup)
{
    std::vector<std::wstring> paths;
    for (const CleanupEntry& entry : cleanup) {
        paths.push_back(entry.Path);
    }
    return paths;
}

// Returns the record inside the table, which is the older one if the key was present. Tests go on
// using the reference after further inserts, so the table must not move its records.
inline HeldFileRecord& Insert(HeldFileTable& table, const HeldFileRecord& r)
{
    return table.emplace(HeldKey(r), r).first->second;
}

}  // namespace restore::test
