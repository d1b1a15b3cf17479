#include "FakeStore.h"
#include "Maintenance.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace restore {
namespace {

using test::FakeFiles;
using test::FakeLock;
using test::Insert;
using test::MakeRecord;

// Fails the test when a file is touched while the held-file lock is taken; counts the opens
// that read identities, and runs `duringIdentify` inside each (what other threads may do while
// the lock is free).
class LockCheckingFiles : public FakeFiles {
public:
    explicit LockCheckingFiles(FakeLock& lock) : lock_(lock) {}
    DeleteOutcome DeleteTree(const CleanupEntry& entry) override
    {
        EXPECT_EQ(lock_.depth, 0) << "deleting under the lock";
        return FakeFiles::DeleteTree(entry);
    }
    std::uint32_t Identify(const std::wstring& path, FileIdentity* identity, std::wstring* reason) override
    {
        if (opensUnlocked) {
            EXPECT_EQ(lock_.depth, 0) << "opening under the lock";
        }
        ++opens[path];
        if (duringIdentify) {
            duringIdentify(path);
        }
        if (auto e = identifyErrors.find(path); e != identifyErrors.end()) {
            return e->second;
        }
        return FakeFiles::Identify(path, identity, reason);
    }

    std::map<std::wstring, int> opens;
    std::map<std::wstring, std::uint32_t> identifyErrors;  // path -> what opening it returns
    std::function<void(const std::wstring&)> duringIdentify;
    // Set where only the learning of identities opens: the release of an expired record reads
    // an identity it lacks itself, under the lock.
    bool opensUnlocked = false;

private:
    FakeLock& lock_;
};

struct Fixture {
    HeldFileTable table;
    CleanupList cleanup;
    FakeLock lock;
    LockCheckingFiles files{lock};
    std::int64_t now = 1000;
    int nowCalls = 0;
    int pauses = 0;
    MaintenanceContext ctx{table,
                           cleanup,
                           lock,
                           files,
                           [this] {
                               EXPECT_EQ(lock.depth, 0) << "time read under the lock";
                               ++nowCalls;
                               return now;
                           },
                           [this] { ++pauses; }};

    Fixture() { files.opensUnlocked = true; }
    int Opens(const HeldFileRecord& r) { return files.opens[r.HeldPath.str()]; }
};

// ---- learning identities ------------------------------------------------------------------

TEST(Identify, ReadsHeldRecordsWithoutIdentityOutsideTheLockAndLeavesTheOthersAlone)
{
    Fixture f;
    HeldFileRecord& there = Insert(f.table, MakeRecord(L"C:\\A", L"there", 1, 5000));
    HeldFileRecord& known = Insert(f.table, MakeRecord(L"C:\\A", L"known", 2, 5000));
    known.Identity = FileIdentity{true, 7, 99};
    HeldFileRecord& released = Insert(f.table, MakeRecord(L"C:\\A", L"released", 3, 5000));
    released.State = RecordState::Released;
    HeldFileRecord& gone = Insert(f.table, MakeRecord(L"C:\\A", L"gone", 4, 5000));
    f.files.existing = {there.HeldPath, known.HeldPath, released.HeldPath};

    EXPECT_EQ(IdentifyHeld(f.ctx), 2u);

    EXPECT_TRUE(there.Identity.Known);
    EXPECT_EQ(known.Identity, (FileIdentity{true, 7, 99}));
    EXPECT_FALSE(gone.Identity.Known);
    EXPECT_EQ(f.files.opens, (std::map<std::wstring, int>{{there.HeldPath, 1}, {gone.HeldPath, 1}}));
    EXPECT_EQ(f.lock.depth, 0);
}

TEST(Identify, AnObjectThatCannotBeOpenedWaitsLongerEachTimeUpToAnHourAndIsLoggedOnce)
{
    Fixture f;
    HeldFileRecord& gone = Insert(f.table, MakeRecord(L"C:\\A", L"gone", 1, INT64_MAX / 2));
    std::vector<std::int64_t> pauses;
    for (int pass = 0; pass < 12; ++pass) {
        const int before = f.Opens(gone);
        IdentifyHeld(f.ctx);
        ASSERT_EQ(f.Opens(gone), before + 1) << "tried when its pause has run out";
        pauses.push_back(gone.NextIdentifyTry - f.now);
        // Passes before its next try open nothing.
        f.now = gone.NextIdentifyTry - 1;
        EXPECT_FALSE(f.table.MayHaveIdentifyDue(f.now));
        EXPECT_EQ(IdentifyHeld(f.ctx), 0u);
        f.now = gone.NextIdentifyTry;
    }
    EXPECT_EQ(pauses,
              (std::vector<std::int64_t>{10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600, 3600}));
    ASSERT_EQ(f.files.warnings.size(), 1u) << "logged once";
    EXPECT_NE(f.files.warnings[0].find(L"Held object not found: " + gone.HeldPath.str()), std::wstring::npos);

    // Back where it belongs: read at its next try.
    f.files.existing.insert(gone.HeldPath);
    IdentifyHeld(f.ctx);
    EXPECT_TRUE(gone.Identity.Known);
}

TEST(Identify, EachKindOfFailureIsLoggedOnceExceptWhatTheReleaseNames)
{
    struct Case {
        std::uint32_t error;
        const wchar_t* logged;  // null: nothing
    };
    const Case cases[] = {
        {kErrorFileNotFound, L"Held object not found: "},
        {kErrorPathNotFound, L"Held object not found: "},
        {kErrorAccessDenied, L"Held object could not be opened to read its identity: "},
        {kErrorSharingViolation, L"Held object could not be opened to read its identity: "},
        {kErrorNotTheHeldObject, nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        HeldFileRecord& r = Insert(f.table, MakeRecord(L"C:\\A", L"x", 1, INT64_MAX / 2));
        f.files.existing.insert(r.HeldPath);
        f.files.identifyErrors[r.HeldPath] = c.error;
        for (int pass = 0; pass < 3; ++pass) {
            IdentifyHeld(f.ctx);
            f.now = r.NextIdentifyTry;
        }
        EXPECT_EQ(f.Opens(r), 3) << c.error;
        EXPECT_FALSE(r.Identity.Known);
        if (c.logged == nullptr) {
            EXPECT_TRUE(f.files.warnings.empty()) << c.error;
            continue;
        }
        ASSERT_EQ(f.files.warnings.size(), 1u) << c.error;
        EXPECT_EQ(f.files.warnings[0].rfind(c.logged + r.HeldPath.str(), 0), 0u) << c.error;
    }
}

TEST(Identify, AGoneObjectIsNotOpenedAgainAndItsRecordEndsWhenItsHoldEnds)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\A", L"gone", 1, f.now + 25));
    const std::wstring heldPath = f.table.begin()->second.HeldPath.str();
    MaintenancePass(f.ctx, false, [] {});
    EXPECT_EQ(f.files.opens[heldPath], 1);
    // The next pass, ten seconds on: its pause (ten seconds) has not run out before it begins.
    f.now += 9;
    MaintenancePass(f.ctx, false, [] {});
    EXPECT_EQ(f.files.opens[heldPath], 1) << "opened again on the next pass";
    EXPECT_EQ(f.table.begin()->second.State, RecordState::Held) << "kept until its hold ends";

    // Its hold ends: the release looks once more, finds nothing, queues nothing, and the purge
    // ends the record, as for every record whose held copy has disappeared.
    f.now += 16;
    f.files.opensUnlocked = false;
    MaintenancePass(f.ctx, false, [] {});
    EXPECT_TRUE(f.table.empty());
    EXPECT_TRUE(f.cleanup.empty());
    EXPECT_TRUE(f.files.deletes.empty());
    EXPECT_TRUE(f.files.renames.empty());
    EXPECT_EQ(f.files.warnings.size(), 1u);
}

TEST(Identify, AResultIsSetOnlyOnTheRecordThatWasLookedUp)
{
    Fixture f;
    HeldFileRecord& restored = Insert(f.table, MakeRecord(L"C:\\A", L"restored", 1, 5000));
    HeldFileRecord& released = Insert(f.table, MakeRecord(L"C:\\A", L"released", 2, 5000));
    HeldFileRecord& replaced = Insert(f.table, MakeRecord(L"C:\\A", L"replaced", 3, 5000));
    const std::wstring restoredKey = HeldKey(restored);
    const std::wstring restoredPath = restored.HeldPath.str();
    const std::wstring releasedPath = released.HeldPath.str();
    const std::wstring replacedPath = replaced.HeldPath.str();
    // The same key with another held path: the volume seen through another drive letter.
    HeldFileRecord other = replaced;
    other.HeldPath = L"M" + replaced.HeldPath.substr(1).str();
    other.FormerPath = L"M" + replaced.FormerPath.substr(1).str();
    ASSERT_EQ(HeldKey(other), HeldKey(replaced));
    f.files.existing = {restoredPath, releasedPath, replacedPath, other.HeldPath};
    // While each object is opened, the driver-message or UI thread changes its record.
    f.files.duringIdentify = [&](const std::wstring& path) {
        StoreLockGuard guard(f.lock);
        if (path == restoredPath) {
            f.table.erase(restoredKey);
        } else if (path == releasedPath) {
            f.table.at(HeldKey(released)).State = RecordState::Released;
            f.table.MarkChanged();
        } else if (path == replacedPath) {
            f.table.erase(HeldKey(other));
            Insert(f.table, other);
        }
    };

    IdentifyHeld(f.ctx);

    EXPECT_EQ(f.table.count(restoredKey), 0u);
    EXPECT_FALSE(released.Identity.Known);
    EXPECT_EQ(released.IdentifyFailures, 0u);
    const HeldFileRecord& now = f.table.at(HeldKey(other));
    EXPECT_EQ(now.HeldPath, other.HeldPath);
    EXPECT_FALSE(now.Identity.Known) << "what was opened at the old path was set on another record";
    // Inserted during the walk: the next pass looks again and reads it.
    f.files.duringIdentify = nullptr;
    IdentifyHeld(f.ctx);
    EXPECT_TRUE(f.table.at(HeldKey(other)).Identity.Known);
    EXPECT_EQ(f.files.opens[other.HeldPath.str()], 1);
}

TEST(Identify, WithNothingDueAPassTakesTheLockOnceAndANewRecordIsReadAtTheNext)
{
    Fixture f;
    for (int i = 0; i < 2000; ++i) {
        Insert(f.table, MakeRecord(L"C:\\A", L"gone" + std::to_wstring(i), i, 5000));
    }
    EXPECT_EQ(IdentifyHeld(f.ctx), 2000u);
    const int before = f.lock.acquisitions;
    EXPECT_EQ(IdentifyHeld(f.ctx), 0u);
    EXPECT_EQ(f.lock.acquisitions, before + 1) << "a pass with nothing due walked the table";

    HeldFileRecord& fresh = Insert(f.table, MakeRecord(L"C:\\B", L"fresh", 5000, 5000));
    f.files.existing.insert(fresh.HeldPath);
    EXPECT_EQ(IdentifyHeld(f.ctx), 1u);
    EXPECT_TRUE(fresh.Identity.Known);
    EXPECT_EQ(IdentifyHeld(f.ctx), 0u);
}

TEST(Identify, APassStopsAfterItsTimeAndTheNextGoesOnWhereItStopped)
{
    Fixture f;
    std::int64_t ms = 0;
    f.ctx.Milliseconds = [&] { return ms; };
    f.files.duringIdentify = [&](const std::wstring&) { ms += 10; };
    std::vector<std::wstring> paths;
    for (int i = 0; i < 100; ++i) {
        paths.push_back(
            Insert(f.table, MakeRecord(L"C:\\A", L"gone" + std::to_wstring(i), i, 5000)).HeldPath);
    }
    const std::size_t first = IdentifyHeld(f.ctx);
    EXPECT_GE(first * 10, static_cast<std::size_t>(kIdentifyMsPerPass));
    EXPECT_LT(first, paths.size());
    // Ten seconds on the first ones may be tried again, but the rest come first.
    f.now += 10;
    ms += 10000;
    EXPECT_EQ(IdentifyHeld(f.ctx), paths.size() - first);
    for (const std::wstring& path : paths) {
        EXPECT_EQ(f.files.opens[path], 1) << std::string(path.begin(), path.end());
    }
}

TEST(Expire, ReleasesWhatIsDueAndKeepsTheRest)
{
    Fixture f;
    f.files.opensUnlocked = false;
    HeldFileRecord& due = Insert(f.table, MakeRecord(L"C:\\A", L"due", 1, 1000));
    HeldFileRecord& past = Insert(f.table, MakeRecord(L"C:\\A", L"past", 2, -5));
    HeldFileRecord& later = Insert(f.table, MakeRecord(L"C:\\A", L"later", 3, 1001));
    HeldFileRecord& gone = Insert(f.table, MakeRecord(L"C:\\A", L"gone", 4, 0));
    gone.State = RecordState::Gone;
    f.files.existing = {due.HeldPath, past.HeldPath, later.HeldPath, gone.HeldPath};

    ExpireRecords(f.ctx);

    EXPECT_EQ(f.nowCalls, 1);
    EXPECT_EQ(due.State, RecordState::Released);
    EXPECT_EQ(past.State, RecordState::Released);
    EXPECT_EQ(later.State, RecordState::Held);
    EXPECT_EQ(gone.State, RecordState::Gone);
    EXPECT_EQ(f.table.size(), 6u);  // two re-keyed copies, each renamed once
    EXPECT_EQ(f.files.renames.size(), 2u);
    EXPECT_EQ(f.cleanup.size(), 2u);
}

TEST(Expire, AWalkThatFindsNothingDueIsNotRepeatedUntilTheEarliestTimeOrAChange)
{
    Fixture f;
    f.files.opensUnlocked = false;
    HeldFileRecord& first = Insert(f.table, MakeRecord(L"C:\\A", L"first", 1, 2000));
    Insert(f.table, MakeRecord(L"C:\\A", L"second", 2, 3000));
    Insert(f.table, MakeRecord(L"C:\\A", L"gone", 3, 10)).State = RecordState::Gone;
    f.files.existing = {first.HeldPath};
    ExpireRecords(f.ctx);
    EXPECT_TRUE(f.files.renames.empty());
    // Nothing can be due before the earliest Held record's time while nothing changes.
    EXPECT_FALSE(f.table.MayHaveDue(1999));
    EXPECT_TRUE(f.table.MayHaveDue(2000));
    f.now = 2000;
    ExpireRecords(f.ctx);
    EXPECT_EQ(first.State, RecordState::Released);
    EXPECT_FALSE(f.table.MayHaveDue(2999));
    // A new record may be due at once.
    f.files.existing.insert(Insert(f.table, MakeRecord(L"C:\\A", L"new", 4, 0)).HeldPath);
    EXPECT_TRUE(f.table.MayHaveDue(2000));
    ExpireRecords(f.ctx);
    EXPECT_EQ(f.files.renames.size(), 2u);
}

// A queued deletion as the release makes it: with the identity of the object it renamed.
CleanupEntry Queued(const std::wstring& path)
{
    static std::uint64_t next = 0;
    return CleanupEntry{path, L"\\Device\\HarddiskVolume2", FileIdentity{true, 7, ++next}};
}

TEST(Cleanup, DeletesEachPathWithUpToThreeAttemptsAndKeepsWhatStays)
{
    Fixture f;
    f.files.existing = {L"C:\\A\\once", L"C:\\A\\twice", L"C:\\A\\never", L"C:\\A\\swapped", L"C:\\A\\bare"};
    f.files.stubborn = {{L"C:\\A\\twice", 1}, {L"C:\\A\\never", 100}};
    // Leads elsewhere now: tried once, no retry, dropped from the queue, left in place.
    f.files.refused = {L"C:\\A\\swapped"};
    f.cleanup = {Queued(L"C:\\A\\once"), Queued(L"C:\\A\\missing"), Queued(L"C:\\A\\swapped"),
                 Queued(L"C:\\A\\twice"), Queued(L"C:\\A\\never"),
                 // Without the object's identity nothing is ever done: refused and dropped.
                 CleanupEntry{L"C:\\A\\bare", L"\\Device\\HarddiskVolume2"}};

    Cleanup(f.ctx);

    const std::vector<std::wstring> expected = {L"C:\\A\\once",  L"C:\\A\\missing", L"C:\\A\\swapped",
                                                L"C:\\A\\twice", L"C:\\A\\twice",   L"C:\\A\\never",
                                                L"C:\\A\\never", L"C:\\A\\never",   L"C:\\A\\bare"};
    EXPECT_EQ(f.files.deletes, expected);
    EXPECT_EQ(f.pauses, 1 + 2);  // a pause between attempts, none after the last
    EXPECT_EQ(f.files.existing, (std::set<std::wstring>{L"C:\\A\\never", L"C:\\A\\swapped", L"C:\\A\\bare"}));
    // What stays is kept, with a pause of one pass, and logged once.
    ASSERT_EQ(test::QueuedPaths(f.cleanup), std::vector<std::wstring>{L"C:\\A\\never"});
    EXPECT_EQ(f.cleanup[0].Failures, 1u);
    EXPECT_EQ(f.cleanup[0].NextTry, f.now + 10);
    ASSERT_EQ(f.files.warnings.size(), 1u);
    EXPECT_NE(f.files.warnings[0].find(L"C:\\A\\never"), std::wstring::npos);
}

TEST(Cleanup, AStubbornDeletionWaitsLongerEachTimeUpToAnHour)
{
    Fixture f;
    f.files.existing = {L"C:\\A\\open"};
    f.files.stubborn = {{L"C:\\A\\open", 1000}};
    f.cleanup = {Queued(L"C:\\A\\open")};
    std::vector<std::int64_t> pauses;
    for (int pass = 0; pass < 12; ++pass) {
        const std::size_t before = f.files.deletes.size();
        Cleanup(f.ctx);
        ASSERT_EQ(f.cleanup.size(), 1u);
        if (f.files.deletes.size() != before) {
            pauses.push_back(f.cleanup[0].NextTry - f.now);
        }
        f.now = f.cleanup[0].NextTry;  // the next pass that may try
    }
    EXPECT_EQ(pauses,
              (std::vector<std::int64_t>{10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600, 3600}));
    EXPECT_EQ(f.files.warnings.size(), 1u) << "logged once";
    // Before its time the entry waits untouched.
    f.now -= 1;
    const std::size_t before = f.files.deletes.size();
    Cleanup(f.ctx);
    EXPECT_EQ(f.files.deletes.size(), before);
    // Let go: the next try deletes it.
    f.files.stubborn.clear();
    f.now += 1;
    Cleanup(f.ctx);
    EXPECT_TRUE(f.cleanup.empty());
    EXPECT_TRUE(f.files.existing.empty());
}

TEST(Purge, ErasesEverythingNotHeld)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
    Insert(f.table, MakeRecord(L"C:\\A", L"b", 2)).State = RecordState::Released;
    Insert(f.table, MakeRecord(L"C:\\A", L"c", 3)).State = RecordState::Gone;
    PurgeRecords(f.ctx);
    ASSERT_EQ(f.table.size(), 1u);
    EXPECT_EQ(f.table.begin()->second.FormerPath, L"C:\\A\\a");
}

TEST(Purge, WalksAgainOnlyAfterAChange)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
    PurgeRecords(f.ctx);
    EXPECT_FALSE(f.table.MayHoldFinished());
    // A record finished in place, as the store's operations report it.
    f.table.begin()->second.State = RecordState::Gone;
    f.table.MarkChanged();
    EXPECT_TRUE(f.table.MayHoldFinished());
    PurgeRecords(f.ctx);
    EXPECT_TRUE(f.table.empty());
}

TEST(Pass, AnExpiredRecordIsReleasedDeletedAndPurgedInOnePass)
{
    Fixture f;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1, 10);
    Insert(f.table, r);
    Insert(f.table, MakeRecord(L"C:\\A", L"y", 2, 5000));
    f.files.existing = {r.HeldPath};
    std::size_t tableAtSave = 0;
    MaintenancePass(f.ctx, false, [&] { tableAtSave = f.table.size(); });
    EXPECT_EQ(tableAtSave, 1u);
    EXPECT_EQ(f.files.deletes, std::vector<std::wstring>{ReleaseName(r)});
    EXPECT_TRUE(f.files.existing.empty());
    EXPECT_TRUE(f.cleanup.empty());
    EXPECT_EQ(f.lock.depth, 0);
}

TEST(Pass, WithTheUiOpenOnlySaves)
{
    Fixture f;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1, 10);
    Insert(f.table, r).State = RecordState::Gone;
    Insert(f.table, MakeRecord(L"C:\\A", L"y", 2, 10));
    f.cleanup = {Queued(L"C:\\A\\queued")};
    int saves = 0;
    MaintenancePass(f.ctx, true, [&] { ++saves; });
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(f.table.size(), 2u);
    EXPECT_EQ(f.table.rbegin()->second.State, RecordState::Held);
    EXPECT_TRUE(f.files.deletes.empty());
    EXPECT_EQ(f.cleanup.size(), 1u);
}

TEST(Stop, SavesThenDeletesWhatIsQueuedWithoutExpiryOrPurge)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\A", L"x", 1, 0));
    Insert(f.table, MakeRecord(L"C:\\A", L"y", 2, 0)).State = RecordState::Released;
    f.cleanup = {Queued(L"C:\\A\\queued"), Queued(L"C:\\A\\open")};
    // Waiting for its next try: at the stop it is tried all the same.
    f.cleanup[1].NextTry = f.now + 3600;
    f.files.existing = {L"C:\\A\\queued", L"C:\\A\\open"};
    f.files.stubborn = {{L"C:\\A\\open", 100}};
    std::vector<std::string> order;
    MaintenanceStop(f.ctx, [&] {
        order.push_back("save");
        EXPECT_EQ(f.cleanup.size(), 2u);
    });
    EXPECT_EQ(order, std::vector<std::string>{"save"});
    EXPECT_EQ(f.files.deletes,
              (std::vector<std::wstring>{L"C:\\A\\queued", L"C:\\A\\open", L"C:\\A\\open", L"C:\\A\\open"}));
    // No expiry and no purge.
    EXPECT_EQ(f.table.size(), 2u);
    EXPECT_EQ(f.table.begin()->second.State, RecordState::Held);
    // What is left cannot be kept across the restart: named in the log, dropped.
    EXPECT_TRUE(f.cleanup.empty());
    ASSERT_FALSE(f.files.warnings.empty());
    EXPECT_NE(f.files.warnings.back().find(L"not deleted before the service stopped: C:\\A\\open"),
              std::wstring::npos);
}

}  // namespace
}  // namespace restore
