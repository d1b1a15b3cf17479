// Fakes at the seams of deletion capture: locks that check their order, an in-memory file
// system with scripted rename failures, and a platform whose workers run when the test says.
#pragma once

#include "CaptureContext.h"
#include "DeleteCapture.h"
#include "RenameCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwctype>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace capture_test {

using restore::CaptureContext;
using restore::DeleteCandidate;
using restore::DeleteCandidateTable;
using restore::DriverNotification;
using restore::HeldFileRecord;
using restore::HeldFileTable;
using restore::NotificationReply;
using restore::NotificationType;
using restore::RecordState;

inline const std::wstring kVolC = L"\\Device\\HarddiskVolume2";
inline const std::wstring kVolD = L"\\Device\\HarddiskVolume3";
// DosPathOf places this volume in a folder, so tests can cover a DOS path whose drive letter
// belongs to another volume.
inline const std::wstring kVolM = L"\\Device\\HarddiskVolume4";
constexpr std::uint32_t kCmdPid = 100;
constexpr std::uint32_t kExplorerPid = 101;
constexpr std::uint32_t kDllhostPid = 102;
constexpr std::uint32_t kOtherPid = 103;
constexpr std::uint32_t kUpperExplorerPid = 104;
// Deliberately has no entry in FakePlatform::images, so ImageNameOf returns an empty name for it.
constexpr std::uint32_t kGonePid = 105;
// Time stands still in these tests, so expiry times can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;

// Both locks share one tracker so the order "HeldFileLock before CandidateLock" is checked on
// every acquisition.
struct LockTracker {
    int heldDepth = 0;
    int candidateDepth = 0;
};

// Blocks nothing; it only counts. Order mistakes therefore show up as test failures instead of
// deadlocks.
class FakeLock final : public restore::StoreLock {
public:
    FakeLock(LockTracker& tracker, bool isHeldFileLock) : tracker_(tracker), isHeld_(isHeldFileLock) {}
    void Lock() override
    {
        // Only this direction is checked: taking CandidateLock while HeldFileLock is held is the
        // allowed order, so the other branch just counts.
        if (isHeld_) {
            EXPECT_EQ(tracker_.candidateDepth, 0) << "HeldFileLock taken while CandidateLock is held";
            ++tracker_.heldDepth;
        } else {
            ++tracker_.candidateDepth;
        }
        ++acquisitions;
    }
    void Unlock() override
    {
        int& depth = isHeld_ ? tracker_.heldDepth : tracker_.candidateDepth;
        // Fails when a lock is released more often than it was taken.
        EXPECT_GT(depth, 0);
        --depth;
    }
    // Counts calls to Lock over the whole test and is never lowered by Unlock, unlike the depths
    // in the tracker.
    int acquisitions = 0;

private:
    LockTracker& tracker_;
    bool isHeld_;
};

struct RenameCall {
    std::wstring from;
    std::wstring to;
    // Lets tests compare recorded renames with expected ones; the stream operator below makes a
    // mismatch readable.
    bool operator==(const RenameCall& o) const { return from == o.from && to == o.to; }
};
inline std::ostream& operator<<(std::ostream& os, const RenameCall& c)
{
    return os << std::string(c.from.begin(), c.from.end()) << " -> " << std::string(c.to.begin(), c.to.end());
}

// Renames succeed unless a result is scripted for their source (one scripted result per call,
// the last one repeating).
class FakeFiles final : public restore::StoreFileOps {
public:
    // A renamed object keeps the identity it was expected to have.
    std::uint32_t RenameObject(const std::wstring& from, const std::wstring& to,
                               const restore::FileIdentity& expected, restore::FileIdentity* moved) override
    {
        // Recorded before the result is chosen, so failed attempts and retries appear in the list
        // too.
        renames.push_back({from, to});
        // Filled in whatever result is scripted, so the return value alone tells whether the
        // rename succeeded.
        if (moved != nullptr) {
            *moved = expected;
        }
        auto it = scripted.find(from);
        if (it == scripted.end() || it->second.empty()) {
            return 0;
        }
        std::uint32_t result = it->second.front();
        // The last result is kept for later calls. A script of {5, 0} fails once and then succeeds
        // from the second call on; a script of {5} fails every time.
        if (it->second.size() > 1) {
            it->second.pop_front();
        }
        return result;
    }
    // The object at a path has the identity given here; others cannot be read.
    std::uint32_t Identify(const std::wstring& path, restore::FileIdentity* identity, std::wstring*) override
    {
        identified.push_back(path);
        const auto it = identities.find(path);
        if (it == identities.end()) {
            // Nonzero means the object could not be read, and the caller's identity is left
            // untouched.
            return 2;
        }
        *identity = it->second;
        return 0;
    }
    // Where an object is now, by its file index; nowhere unless the test says.
    std::wstring Locate(const restore::FileIdentity& identity, const std::wstring&) override
    {
        // Only the file index is looked up; the path argument plays no part.
        const auto it = located.find(identity.FileIndex);
        return it == located.end() ? std::wstring() : it->second;
    }
    // Answers from the set alone. Renames do not update it, so a test must add or remove paths
    // itself.
    bool Exists(const std::wstring& path) override { return existing.count(path) != 0; }
    void NotifyUpdated(const std::wstring& path) override { notified.push_back(path); }
    restore::DeleteOutcome DeleteTree(const restore::CleanupEntry&) override
    {
        return restore::DeleteOutcome::Deleted;
    }

    std::map<std::wstring, restore::FileIdentity> identities;
    std::map<std::uint64_t, std::wstring> located;
    std::vector<std::wstring> identified;
    // Keyed by the source path, not the target. An absent or empty queue means success.
    std::map<std::wstring, std::deque<std::uint32_t>> scripted;
    std::set<std::wstring> existing;
    std::vector<RenameCall> renames;
    std::vector<std::wstring> notified;
};

struct SentReply {
    NotificationReply reply;
    std::size_t length;
};

class FakePlatform final : public restore::CapturePlatform {
public:
    std::wstring ImageNameOf(std::uint32_t pid) override
    {
        auto it = images.find(pid);
        return it == images.end() ? std::wstring() : it->second;
    }
    // Volumes other than kVolD and kVolM fall back to C:. The mount folder ends in a backslash and
    // the drive prefixes do not, so JoinDosPath is given both forms.
    std::wstring DosPathOf(const DriverNotification& n) override
    {
        // kVolM is mounted in a folder of C:.
        return restore::JoinDosPath(n.VolumeName == kVolD   ? L"D:"
                                    : n.VolumeName == kVolM ? L"C:\\Mounts\\Data\\"
                                                            : L"C:",
                                    n.Path);
    }
    std::wstring UpperCase(std::wstring_view text) override
    {
        std::wstring upper(text);
        for (wchar_t& c : upper) {
            c = static_cast<wchar_t>(std::towupper(c));
        }
        return upper;
    }
    std::wstring NewHoldName() override
    {
        wchar_t buf[64];
        // The counter is raised first, so the first name ends in 000000000001 and equals
        // HoldName(1).
        swprintf(buf, 64, L"KZT{00000000-0000-0000-0000-%012u}", ++holdNames);
        return buf;
    }
    void Reply(const NotificationReply& reply, std::size_t length) override
    {
        replies.push_back({reply, length});
    }
    std::int64_t Now() override { return kNow; }
    // Records the wait and returns at once, so retry delays can be checked without slowing the
    // test.
    void Sleep(std::uint32_t ms) override { sleeps.push_back(ms); }
    void StartWorker(std::function<void(restore::WorkerEnv&)> body) override
    {
        // Only queued here; the body runs when the test calls Rig::RunWorkers, which lets the test
        // look at the state in between.
        workers.push_back(std::move(body));
    }

    // kUpperExplorerPid has the same path as kExplorerPid apart from letter case, for checking
    // that image names are matched without regard to case.
    std::map<std::uint32_t, std::wstring> images{
        {kCmdPid, L"\\Device\\HarddiskVolume1\\Windows\\System32\\cmd.exe"},
        {kExplorerPid, L"\\Device\\HarddiskVolume1\\Windows\\explorer.exe"},
        {kDllhostPid, L"\\Device\\HarddiskVolume1\\Windows\\System32\\dllhost.exe"},
        {kOtherPid, L"\\Device\\HarddiskVolume1\\Tools\\wipe.exe"},
        {kUpperExplorerPid, L"\\Device\\HarddiskVolume1\\Windows\\Explorer.EXE"},
    };
    unsigned holdNames = 0;
    std::vector<SentReply> replies;
    std::vector<std::uint32_t> sleeps;
    std::vector<std::function<void(restore::WorkerEnv&)>> workers;
};

inline std::wstring HoldName(unsigned n)
{
    wchar_t buf[64];
    // Must keep the same format as FakePlatform::NewHoldName, since tests use it to predict the
    // names handed out there.
    swprintf(buf, 64, L"KZT{00000000-0000-0000-0000-%012u}", n);
    return buf;
}

inline DriverNotification Note(NotificationType type, const std::wstring& path, bool directory = false,
                               std::uint32_t pid = kCmdPid, const std::wstring& volume = kVolC)
{
    // Shared by all tests in the process, so ids depend on what ran before. Compare against the
    // MessageId of the returned notification, not a fixed number.
    static std::uint64_t nextId = 1000;
    DriverNotification n;
    n.MessageId = ++nextId;
    n.ReplyLength = 104;
    n.Type = type;
    n.ProcessId = pid;
    n.Size = directory ? 0 : 1234;
    // Four different values, so a mix-up between these fields shows in a comparison.
    n.Info1 = 11;
    n.Info2 = 22;
    n.Info3 = 33;
    n.Info4 = 44;
    n.IsDirectory = directory;
    n.VolumeName = volume;
    n.Path = path;
    return n;
}

inline DriverNotification RenameNote(const std::wstring& newDosPath, const std::wstring& oldPath,
                                     bool directory, const std::wstring& volume = kVolC)
{
    DriverNotification n =
        Note(NotificationType::RenameNotice, L"\\??\\" + newDosPath, directory, kOtherPid, volume);
    n.SecondPath = oldPath;
    return n;
}

inline HeldFileRecord Record(const std::wstring& formerPath, const std::wstring& heldPath,
                             RecordState state = RecordState::Held, const std::wstring& volume = kVolC)
{
    HeldFileRecord r;
    r.FormerPath = formerPath;
    r.HeldPath = heldPath;
    r.VolumeName = volume;
    r.State = state;
    r.Size = 10;
    // Ten minutes after the fixed clock, so a record has not expired unless the test changes this.
    r.ExpiryTime = kNow + 600;
    return r;
}

// Wires the tables, locks and fakes into one CaptureContext and drives the capture functions
// through it. Tests fill the tables or scripts, send notifications, then look at replies, renames
// and candidates.
struct Rig {
    HeldFileTable held;
    DeleteCandidateTable candidates;
    // Must be declared before both locks, which keep a reference to it.
    LockTracker tracker;
    FakeLock heldLock{tracker, true};
    FakeLock candidateLock{tracker, false};
    std::atomic<std::uint32_t> holdMinutes{1};
    FakeFiles files;
    FakePlatform platform;
    // Built from the members above, and members are constructed in declaration order, so it has to
    // stay below them.
    CaptureContext ctx{held, candidates, heldLock, candidateLock, holdMinutes, files, platform, nullptr};

    // Catches a lock left held on any path through the code under test, without each test having
    // to check.
    ~Rig()
    {
        EXPECT_EQ(tracker.heldDepth, 0) << "HeldFileLock left held";
        EXPECT_EQ(tracker.candidateDepth, 0) << "CandidateLock left held";
    }

    // Uses HeldKey for the key so that lookups find the record. It takes no lock, so acquisition
    // counts are unaffected.
    void Add(const HeldFileRecord& r) { held.emplace(restore::HeldKey(r), r); }

    // Needs at least one reply. The reference points into the vector and may dangle once another
    // reply is added, so copy what is needed before sending again.
    const SentReply& LastReply() const
    {
        EXPECT_FALSE(platform.replies.empty());
        return platform.replies.back();
    }

    // Sends a notification through the entry point the driver-message thread uses for it.
    void Send(const DriverNotification& n)
    {
        switch (n.Type) {
            case NotificationType::HeldQuery:
                restore::AnswerHeldQuery(ctx, n);
                break;
            case NotificationType::RenameNotice:
                restore::HandleRenameNotice(ctx, n);
                break;
            default:
                // The remaining types share one handler, which also receives the type as a
                // separate argument.
                restore::HandleDeleteNotification(ctx, n, n.Type);
                break;
        }
    }

    std::uint32_t Query(const std::wstring& pathOnVolume, const std::wstring& volume = kVolC)
    {
        // Asks as kOtherPid, a process that is neither a shell nor Explorer in the image table.
        Send(Note(NotificationType::HeldQuery, pathOnVolume, false, kOtherPid, volume));
        return LastReply().reply.Verdict;
    }

    void RunWorkers()
    {
        // Sleeps made by workers go to workerSleeps, apart from those made through the platform,
        // so tests can tell the two apart.
        restore::WorkerEnv env{files, [this](std::uint32_t ms) { workerSleeps.push_back(ms); }};
        // The queue is emptied before anything runs. A worker started by another worker then lands
        // in the fresh queue, does not disturb this loop, and waits for the next RunWorkers call.
        auto pending = std::move(platform.workers);
        platform.workers.clear();
        for (auto& w : pending) {
            w(env);
        }
    }
    std::vector<std::uint32_t> workerSleeps;

    // Returns null when there is no such candidate. The pointer refers to the table's own entry,
    // so do not use it after that entry is removed.
    const DeleteCandidate* Candidate(const std::wstring& dosPath, const std::wstring& volume = kVolC)
    {
        auto it = candidates.find(restore::CandidateKeyFromDosPath(volume, dosPath));
        return it == candidates.end() ? nullptr : &it->second;
    }
};

inline std::wstring ReplyName(const SentReply& r)
{
    return restore::HoldNameOf(r.reply);
}

}  // namespace capture_test
