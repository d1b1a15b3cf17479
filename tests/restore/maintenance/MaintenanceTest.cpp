#include "FakeStore.h"
#include "Maintenance.h"

#include <gtest/gtest.h>

namespace restore {
namespace {

using test::FakeFiles;
using test::FakeLock;
using test::Insert;
using test::MakeRecord;

// Fails the test when a file is touched while the held-file lock is taken.
class LockCheckingFiles : public FakeFiles {
public:
    explicit LockCheckingFiles(FakeLock& lock) : lock_(lock) {}
    DeleteOutcome DeleteTree(const CleanupEntry& entry) override
    {
        EXPECT_EQ(lock_.depth, 0) << "deleting under the lock";
        return FakeFiles::DeleteTree(entry);
    }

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
};

TEST(Expire, ReleasesWhatIsDueAndKeepsTheRest)
{
    Fixture f;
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
