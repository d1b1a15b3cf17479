// The maintenance thread against the real file system and real events (under Wine in CI).
#include "Database.h"
#include "DatabaseFile.h"
#include "DatabaseOnDisk.h"
#include "FakeStore.h"
#include "HeldObjectFiles.h"
#include "MaintenanceWorker.h"
#include "TempFiles.h"

#include <windows.h>

#include "win/UniqueResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace restore {
namespace {

using test::Exists;
using test::HoldWithoutSharing;
using test::MakeTempDir;
using test::ReadAll;
using test::WriteAll;

using test::DatabaseOnDisk;

// The maintenance thread's last pass (StopEvent already set): it loads if it still has to, then
// saves only what it may.
void RunMaintenanceStop(HeldFileTable& table, InProcessLock& lock, std::atomic<std::uint32_t>& minutes,
                        DatabaseFile& database)
{
    const kzwin::UniqueHandle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    CleanupList cleanup;
    MaintenanceWorker(table, cleanup, lock, minutes, database, stop.get(), nullptr).Run();
}

TEST_F(DatabaseOnDisk, AFileThatCannotBeReadAtStartIsNotSavedOverAndIsMergedOnceReadable)
{
    const HeldFileTable onDisk = SampleTable(3);
    const std::string content = FormatDatabase(5, onDisk).Bytes;
    WriteAll(path, content);
    HeldFileTable table;
    std::atomic<std::uint32_t> minutes{1};
    DatabaseFile database(path, logger);
    {
        const kzwin::UniqueFile exclusive = HoldWithoutSharing(path);
        ASSERT_TRUE(exclusive);
        EXPECT_FALSE(database.LoadAtStart(table, minutes));
        EXPECT_TRUE(table.empty());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(L"could not be read (error 32)"), std::wstring::npos) << log[0];

        // Captured while the file could not be read: a new record, and one under the key of a
        // record in the file (captured later, so the newer of the two). The page sets 7 minutes.
        test::Insert(table, test::MakeRecord(L"C:\\D", L"new", 50));
        test::Insert(table, test::MakeRecord(L"C:\\D", L"f1", 1)).Info4 = 4242;
        minutes = 7;
        // Passes while the file is held: nothing is written over it, the failure is not repeated.
        RunMaintenanceStop(table, lock, minutes, database);
        RunMaintenanceStop(table, lock, minutes, database);
        EXPECT_FALSE(database.Loaded());
        EXPECT_EQ(log.size(), 1u);
    }
    EXPECT_EQ(ReadAll(path), content);
    EXPECT_FALSE(Exists(temp));

    // Readable again: the next pass loads it, keeps what was captured, then saves everything.
    RunMaintenanceStop(table, lock, minutes, database);
    EXPECT_TRUE(database.Loaded());
    ASSERT_EQ(table.size(), 4u);
    for (const auto& [key, record] : onDisk) {
        ASSERT_EQ(table.count(key), 1u);
    }
    EXPECT_EQ(table.at(HeldKey(test::MakeRecord(L"C:\\D", L"f1", 1))).Info4, 4242u);
    EXPECT_EQ(minutes.load(), 7u);
    EXPECT_EQ(ReadAll(path), FormatDatabase(7, table).Bytes);
    EXPECT_EQ(log.size(), 1u);
}

struct Events {
    kzwin::UniqueHandle stopOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle presentOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE stop = stopOwner.get();
    HANDLE present = presentOwner.get();
    InProcessLock lock;
};

TEST(Threads, MaintenanceThreadSavesAndCleansUpAtStop)
{
    Events ev;
    const std::wstring dir = MakeTempDir();
    const std::wstring queued = dir + L"\\x_KZT{00000000-0000-0000-0000-000000000002}";
    ASSERT_TRUE(CreateDirectoryW(queued.c_str(), nullptr));
    WriteAll(queued + L"\\inner.txt", "x");
    HeldFileTable table;
    test::Insert(table, test::MakeRecord(L"C:\\A", L"x", 1, 0));  // expired, but stop does not expire
    // Queued as a release queues it: with the identity of the object it renamed.
    FileIdentity identity;
    std::wstring reason;
    ASSERT_EQ(WinStoreFileOps().Identify(queued, &identity, &reason), 0u);
    CleanupList cleanup{CleanupEntry(queued, L"", identity)};
    std::atomic<std::uint32_t> minutes{9};
    DatabaseFile database(dir + L"\\FileRestore.dat", nullptr);
    SetEvent(ev.stop);
    MaintenanceWorker(table, cleanup, ev.lock, minutes, database, ev.stop, ev.present).Run();

    EXPECT_FALSE(Exists(queued));
    EXPECT_TRUE(cleanup.empty());
    EXPECT_EQ(ReadAll(database.Path()), FormatDatabase(9, table).Bytes);
    EXPECT_EQ(table.begin()->second.State, RecordState::Held);
    DeleteFileW(database.Path().c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace restore
