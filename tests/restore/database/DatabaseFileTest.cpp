// Loading and saving FileRestore.dat against the real file system (under Wine in CI).
#include "Database.h"
#include "DatabaseFile.h"
#include "DatabaseOnDisk.h"
#include "FakeStore.h"
#include "TempFiles.h"

#include <windows.h>

#include "win/UniqueResource.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace restore {
namespace {

using test::Exists;
using test::HoldWithoutSharing;
using test::MakeTempDir;
using test::ReadAll;
using test::WriteAll;

using test::DatabaseOnDisk;

// The load goes into an empty table and a hold time that starts at 1, so the 7 and the three
// records can only have come from the file.
TEST_F(DatabaseOnDisk, SaveReplacesTheFileAndLoadReadsItBack)
{
    const HeldFileTable table = SampleTable(3);
    WriteAll(path, "old content that is longer than the new file will be\r\n");
    ASSERT_TRUE(SaveDatabase(path, 7, table, lock, logger));
    EXPECT_FALSE(Exists(temp));
    EXPECT_EQ(ReadAll(path), FormatDatabase(7, table).Bytes);

    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_EQ(minutes.load(), 7u);
    EXPECT_EQ(back.size(), 3u);
    EXPECT_TRUE(log.empty());
}

TEST_F(DatabaseOnDisk, SavedFileIsWritableOnlyBySystemAndAdministrators)
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so this lookup tells
    // the two apart at run time.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no security descriptor on files; this runs on Windows";
    }
    ASSERT_TRUE(SaveDatabase(path, 1, SampleTable(1), lock, logger));
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    // GetNamedSecurityInfoW allocates the descriptor, and dacl points into it. Only sd is owned,
    // and it has to live until the last use of either.
    const kzwin::UniqueLocalMemory sdOwner(sd);
    // A file with a null DACL grants everyone full access, so a missing list must fail here.
    ASSERT_NE(dacl, nullptr);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const kzwin::UniqueLocalMemory textOwner(text);
    const std::wstring sddl = text;
    // D:P is a DACL protected from inheriting the folder's entries. The two entries allow full
    // access (FA) to Local System (SY) and the built-in Administrators (BA). Comparing the whole
    // string also rules out any further entry.
    EXPECT_EQ(sddl, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(DatabaseOnDisk, LoadRecoversFromTheTempFileWhenOnlyItExists)
{
    const HeldFileTable table = SampleTable(2);
    WriteAll(temp, FormatDatabase(4, table).Bytes);
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_EQ(minutes.load(), 4u);
    EXPECT_EQ(back.size(), 2u);
    // Recovery leaves the database under its proper name and no temporary file, so the next load
    // takes the ordinary path.
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(temp));
    ASSERT_EQ(log.size(), 1u);
}

TEST_F(DatabaseOnDisk, LoadPrefersTheDatabaseOverALeftoverTempFile)
{
    WriteAll(path, FormatDatabase(3, SampleTable(2)).Bytes);
    WriteAll(temp, "9\r\n\\Device\\Harddisk");  // interrupted save
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    // The leftover begins with 9 and the database with 3, so the hold time shows which of the two
    // was read.
    EXPECT_EQ(minutes.load(), 3u);
    EXPECT_EQ(back.size(), 2u);
}

TEST_F(DatabaseOnDisk, MissingFileLoadsNothingAndIsCreatedEmpty)
{
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    // A missing file counts as a successful load, unlike one that exists but cannot be read. The
    // hold time keeps the caller's 1, as there is no line to take it from.
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(minutes.load(), 1u);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadAll(path), "");
    EXPECT_FALSE(Exists(temp));
    // Loading the empty file changes nothing either.
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(minutes.load(), 1u);
}

TEST_F(DatabaseOnDisk, UnreadableFileIsLoggedAndLeftAsItWas)
{
    const std::string content = FormatDatabase(5, SampleTable(2)).Bytes;
    WriteAll(path, content);
    {
        // Another process holds it open without sharing.
        const kzwin::UniqueFile exclusive(
            CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(exclusive);
        HeldFileTable back;
        std::atomic<std::uint32_t> minutes{1};
        // The file holds 5 minutes and two records. A failed load must hand over neither, so the
        // caller's table and hold time stay as they were.
        EXPECT_FALSE(LoadDatabase(path, back, minutes, logger));
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(minutes.load(), 1u);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(L"could not be read"), std::wstring::npos);
    }
    // This read has to wait until the block has closed the exclusive handle, which would shut it
    // out as well.
    EXPECT_EQ(ReadAll(path), content);
}

TEST_F(DatabaseOnDisk, TheFilesHoldTimeAppliesLateUnlessSetMeanwhileAndIsKeptWithinRange)
{
    // Each pair is the number in the file and the hold time expected from it: 45 comes down to 30,
    // 0 goes up to 1, and 12 is taken as it is.
    const std::pair<const char*, std::uint32_t> cases[] = {{"45", 30}, {"0", 1}, {"12", 12}};
    for (const auto& [line, expected] : cases) {
        WriteAll(path, std::string(line) + "\r\n");
        HeldFileTable table;
        std::atomic<std::uint32_t> minutes{1};
        // The gate remembers that it has loaded, so each case needs a new one.
        DatabaseLoadGate gate;
        {
            const kzwin::UniqueFile exclusive = HoldWithoutSharing(path);
            ASSERT_TRUE(exclusive);
            EXPECT_FALSE(gate.LoadAtStart(path, table, minutes, logger));
            // Neither failed attempt may count as the load, or the retry after the file is
            // released would read nothing.
            EXPECT_FALSE(gate.Retry(path, table, lock, minutes, logger));
        }
        EXPECT_TRUE(gate.Retry(path, table, lock, minutes, logger));
        EXPECT_EQ(minutes.load(), expected) << line;
        // Loaded once: later calls read nothing.
        WriteAll(path, "3\r\n");
        // The file now says 3, but the gate reports success without reading it, so the hold time
        // from the first load stays.
        EXPECT_TRUE(gate.Retry(path, table, lock, minutes, logger));
        EXPECT_EQ(minutes.load(), expected) << line;
    }
}

TEST_F(DatabaseOnDisk, RejectedRecordsAreLoggedOneLineEach)
{
    WriteAll(path, "1\r\n\\Device\\V\r\nC:\\D\\a\r\nC:\\Windows\\win.ini\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n");
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    // Rejecting the only record is not a failed load: the call succeeds and the table stays empty.
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    // The rejected record's line, then where the file was kept.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(L"line 2"), std::wstring::npos);
    EXPECT_NE(log[1].find(L"it was kept as"), std::wstring::npos);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L".damaged-*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    // cFileName is the bare name without its folder, so the folder is put in front again.
    DeleteFileW((dir + L"\\" + found.cFileName).c_str());
}

TEST_F(DatabaseOnDisk, SaverRewritesOnlyWhenTheTableTheHoldTimeOrTheFileChanged)
{
    using Outcome = DatabaseSaver::Outcome;
    HeldFileTable table = SampleTable(3);
    DatabaseSaver saver(path, logger);
    // The first pass always saves: nothing says yet what is on disk.
    ASSERT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Saved);
    EXPECT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Unchanged);

    // A change to the table, and to the hold time alone.
    test::Insert(table, test::MakeRecord(L"C:\\D", L"new", 50));
    EXPECT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(5, table).Bytes);
    // The table is as it was at the last save; going from 5 to 6 is reason enough to write.
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(6, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Unchanged);

    // The file deleted, cut, or replaced by another file of the same size: written again.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(6, table).Bytes);
    // The hold time line is still right here and only the records are gone.
    WriteAll(path, "6\r\n");
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    const std::string full = ReadAll(path);
    const std::wstring other = dir + L"\\other.dat";
    // With every byte an x but the length unchanged, the size alone cannot give the replacement
    // away.
    WriteAll(other, std::string(full.size(), 'x'));
    ASSERT_TRUE(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), full);
    // This pass writes nothing, while the Save that follows reports Saved in the same state: it
    // does not skip as SaveIfChanged does.
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Unchanged);

    // The stop's save writes whatever changed.
    EXPECT_EQ(saver.Save(6, table, lock), Outcome::Saved);
}

// Runs `afterRelease` once, the first time the lock is let go, as another thread that was
// waiting for it would.
class HandOverLock final : public StoreLock {
public:
    // Nothing is really locked. The count stands in for ownership, so nested calls work and only
    // the outermost release triggers the callback.
    void Lock() override { ++depth; }
    void Unlock() override
    {
        if (--depth == 0 && afterRelease) {
            // The callback is taken out and the member cleared before it runs, because the Unlock
            // below brings the depth back to 0 and would otherwise start it again. A moved-from
            // std::function has no specified content, hence the explicit nullptr.
            auto run = std::move(afterRelease);
            afterRelease = nullptr;
            // The callback runs with the lock held, as the other thread's change would: depth goes
            // from 0 to 1, the change is made, and it returns to 0.
            Lock();
            run();
            Unlock();
        }
    }
    int depth = 0;
    std::function<void()> afterRelease;
};

TEST_F(DatabaseOnDisk, SaverWritesTheRecordsAsTheyWereWhenItTookThemAndWhatChangedAfterAtTheNextSave)
{
    using Outcome = DatabaseSaver::Outcome;
    HeldFileTable table = SampleTable(3);
    const std::string before = FormatDatabase(5, table).Bytes;
    HandOverLock handOver;
    // Changed by another thread as soon as the save has taken the records: this file holds them
    // as they were taken, and the change counts for the next save.
    handOver.afterRelease = [&] {
        table.erase(table.begin());
        // The record is edited in place through the iterator, and MarkChanged then tells the table
        // about it.
        table.begin()->second.ExpiryTime = 1234;
        table.MarkChanged();
        test::Insert(table, test::MakeRecord(L"C:\\D", L"new", 50));
    };
    DatabaseSaver saver(path, logger);
    ASSERT_EQ(saver.SaveIfChanged(5, table, handOver), Outcome::Saved);
    EXPECT_EQ(handOver.afterRelease, nullptr) << "the save never let the lock go";
    EXPECT_EQ(ReadAll(path), before);
    // Back at 0, each Lock of the save has had its Unlock.
    EXPECT_EQ(handOver.depth, 0);
    // If the saver noted the table's state when it finished writing instead of when it took the
    // records, this pass would answer Unchanged and the other thread's change would stay off the
    // disk.
    ASSERT_EQ(saver.SaveIfChanged(5, table, handOver), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(5, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(5, table, handOver), Outcome::Unchanged);
}

TEST_F(DatabaseOnDisk, SaverTriesAFailedSaveAgainAtTheNextPass)
{
    using Outcome = DatabaseSaver::Outcome;
    const HeldFileTable table = SampleTable(2);
    const std::wstring sub = dir + L"\\later";
    const std::wstring inSub = sub + L"\\FileRestore.dat";
    DatabaseSaver saver(inSub, logger);
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Failed);  // the folder is missing
    // A failed save must not be remembered as done, or this pass would answer Unchanged.
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Failed);
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    // Nothing changed in the table, but the file was never written.
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(inSub), FormatDatabase(3, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Unchanged);
    // RemoveDirectoryW removes only empty folders, so the file goes first.
    DeleteFileW(inSub.c_str());
    RemoveDirectoryW(sub.c_str());
}

// A zeroed and a truncated file: kept aside whole before anything is saved, and the log says
// where; the next save writes a new file and leaves the kept one alone.
TEST_F(DatabaseOnDisk, ADamagedFileIsKeptAsideBeforeAnythingIsSaved)
{
    const HeldFileTable sample = SampleTable(3);
    const std::string whole = FormatDatabase(5, sample).Bytes;
    // One copy keeps the length but holds only zero bytes; the other lacks its last 20 bytes,
    // which cuts into the third record.
    for (const std::string& damaged : {std::string(whole.size(), '\0'), whole.substr(0, whole.size() - 20)}) {
        log.clear();
        WriteAll(path, damaged);
        HeldFileTable table;
        std::atomic<std::uint32_t> minutes{1};
        // Damage does not make the load fail. It returns true with whatever could be read.
        ASSERT_TRUE(LoadDatabase(path, table, minutes, logger));
        // The truncated file still gives what it holds (the cut record with what it has).
        EXPECT_EQ(table.size(), damaged[0] == '\0' ? 0u : 3u);

        std::vector<std::wstring> aside;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L".damaged-*").c_str(), &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        // All matches are collected, so a second kept copy would break the count of one below.
        do {
            aside.push_back(dir + L"\\" + found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadAll(aside[0]), damaged);
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find(L"it was kept as " + aside[0]), std::wstring::npos) << log.back();

        // What was loaded is saved, not the sample, so after the zeroed file this writes a table
        // without records.
        ASSERT_TRUE(SaveDatabase(path, minutes.load(), table, lock, logger));
        EXPECT_EQ(ReadAll(aside[0]), damaged) << "the kept file is never written over";
        EXPECT_EQ(ReadAll(path), FormatDatabase(minutes.load(), table).Bytes);
        // The next round expects exactly one kept file and the check after the loop expects none,
        // so this one has to go.
        DeleteFileW(aside[0].c_str());
    }
    // A clean file is read in place and nothing is kept aside.
    WriteAll(path, whole);
    HeldFileTable table;
    std::atomic<std::uint32_t> minutes{1};
    // The damaged rounds left lines in the log, which would fail the check that a clean load
    // writes none.
    log.clear();
    ASSERT_TRUE(LoadDatabase(path, table, minutes, logger));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(log.empty());
    WIN32_FIND_DATAW found;
    EXPECT_EQ(FindFirstFileW((path + L".damaged-*").c_str(), &found), INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace restore
