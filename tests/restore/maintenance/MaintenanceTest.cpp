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
    Insert(f.table, MakeRecord(L"C:\\A", L"new", 4, 0));
    EXPECT_TRUE(f.table.MayHaveDue(2000));
    ExpireRecords(f.ctx);
    EXPECT_EQ(f.files.renames.size(), 2u);
}

TEST(Cleanup, DeletesEachPathWithUpToThreeAttempts)
{
    Fixture f;
    f.files.existing = {L"C:\\A\\once", L"C:\\A\\twice", L"C:\\A\\never", L"C:\\A\\swapped"};
    f.files.stubborn = {{L"C:\\A\\twice", 1}, {L"C:\\A\\never", 100}};
    // Leads elsewhere now: tried once, no retry, dropped from the queue, left in place.
    f.files.refused = {L"C:\\A\\swapped"};
    f.cleanup = {L"C:\\A\\once", L"C:\\A\\missing", L"C:\\A\\swapped", L"C:\\A\\twice", L"C:\\A\\never"};

    Cleanup(f.ctx);

    EXPECT_TRUE(f.cleanup.empty());
    const std::vector<std::wstring> expected = {L"C:\\A\\once",  L"C:\\A\\missing", L"C:\\A\\swapped",
                                                L"C:\\A\\twice", L"C:\\A\\twice",   L"C:\\A\\never",
                                                L"C:\\A\\never", L"C:\\A\\never"};
    EXPECT_EQ(f.files.deletes, expected);
    EXPECT_EQ(f.pauses, 1 + 2);  // a pause between attempts, none after the last
    EXPECT_EQ(f.files.existing, (std::set<std::wstring>{L"C:\\A\\never", L"C:\\A\\swapped"}));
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
    EXPECT_EQ(f.lock.depth, 0);
}

TEST(Pass, WithTheUiOpenOnlySaves)
{
    Fixture f;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1, 10);
    Insert(f.table, r).State = RecordState::Gone;
    Insert(f.table, MakeRecord(L"C:\\A", L"y", 2, 10));
    f.cleanup = {L"C:\\A\\queued"};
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
    f.cleanup = {L"C:\\A\\queued"};
    f.files.existing = {L"C:\\A\\queued"};
    std::vector<std::string> order;
    MaintenanceStop(f.ctx, [&] {
        order.push_back("save");
        EXPECT_EQ(f.cleanup.size(), 1u);
    });
    EXPECT_EQ(order, std::vector<std::string>{"save"});
    EXPECT_EQ(f.files.deletes, std::vector<std::wstring>{L"C:\\A\\queued"});
    EXPECT_EQ(f.table.size(), 2u);
    EXPECT_EQ(f.table.begin()->second.State, RecordState::Held);
    EXPECT_EQ(f.nowCalls, 0);
}

}  // namespace
}  // namespace restore
