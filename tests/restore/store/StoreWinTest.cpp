// The Win32 adapters against the real file system and real events (under Wine in CI).
#include "Database.h"
#include "FakeStore.h"
#include "SharedPage.h"
#include "StoreWin.h"

#include <windows.h>

#include "win/UniqueResource.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace restore {
namespace {

// The process id, tick count and random number keep parallel runs and calls within one tick apart.
// GetTempPathW ends its result with a backslash, so the name is appended directly. The caller
// removes the folder and must empty it first, because RemoveDirectoryW fails on a folder with
// content.
std::wstring MakeTempDir()
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::wstring dir = std::wstring(base) + L"kzstore_" + std::to_wstring(GetCurrentProcessId()) +
                             L"_" + std::to_wstring(GetTickCount()) + L"_" + std::to_wstring(rand());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Binary mode keeps \r\n as two bytes, so the result can be compared with FormatDatabase's Bytes.
// A file that cannot be opened gives the same empty string as an empty file; where that matters,
// check Exists too.
std::string ReadAll(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream closes when the function returns, so a test can open the file without sharing right
// afterwards.
void WriteAll(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives each test a folder of its own, the database path and the .tmp name beside it. The test
// framework builds a new fixture object per test, so log starts empty and its size can be checked
// exactly.
class DatabaseFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeTempDir();
        path = dir + L"\\FileRestore.dat";
        temp = path + L".tmp";
    }
    // Deleting a file that is not there merely fails, so a test may leave either file, both or
    // neither. Anything else a test puts in dir it has to remove itself, or the folder stays
    // behind.
    void TearDown() override
    {
        DeleteFileW(path.c_str());
        DeleteFileW(temp.c_str());
        RemoveDirectoryW(dir.c_str());
    }
    // The records are f0 to f(n-1) in C:\D, each built from its index alone. A test can therefore
    // build the same record again to get its key, as the merge test does for f1.
    HeldFileTable SampleTable(int n)
    {
        HeldFileTable table;
        for (int i = 0; i < n; ++i)
            test::Insert(table, test::MakeRecord(L"C:\\D", L"f" + std::to_wstring(i), i));
        return table;
    }

    std::wstring dir, path, temp;
    InProcessLock lock;
    std::vector<std::wstring> log;
    // Captures the fixture by pointer, so it must not be called after the test has ended.
    StoreLog logger = [this](const std::wstring& line) { log.push_back(line); };
};

TEST_F(DatabaseFile, SaveReplacesTheFileAndLoadReadsItBack)
{
    const HeldFileTable table = SampleTable(3);
    // The file exists beforehand, so the save has to replace it; the byte comparison below shows
    // that nothing of the old content remains.
    WriteAll(path, "old content that is longer than the new file will be\r\n");
    ASSERT_TRUE(SaveDatabase(path, 7, table, lock, logger));
    EXPECT_FALSE(Exists(temp));
    EXPECT_EQ(ReadAll(path), FormatDatabase(7, table).Bytes);

    HeldFileTable back;
    // Starts at a value other than the saved 7, so the check below proves that the hold time came
    // from the file.
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_EQ(minutes.load(), 7u);
    EXPECT_EQ(back.size(), 3u);
    EXPECT_TRUE(log.empty());
}

TEST_F(DatabaseFile, SavedFileIsWritableOnlyBySystemAndAdministrators)
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not, which tells the two
    // apart at run time.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no security descriptor on files; this runs on Windows";
    }
    ASSERT_TRUE(SaveDatabase(path, 1, SampleTable(1), lock, logger));
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    // The call above allocates the descriptor and dacl points into it. One owner therefore frees
    // both, and the descriptor must live as long as dacl is used.
    const kzwin::UniqueLocalMemory sdOwner(sd);
    // A null DACL would grant everyone full access, so it must not pass for a restricted one.
    ASSERT_NE(dacl, nullptr);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const kzwin::UniqueLocalMemory textOwner(text);
    const std::wstring sddl = text;
    // D:P is a protected DACL, which takes no entries from the folder. The two entries allow full
    // file access to local system (SY) and the Administrators group (BA); comparing the whole
    // string rules out any further entry.
    EXPECT_EQ(sddl, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(DatabaseFile, LoadRecoversFromTheTempFileWhenOnlyItExists)
{
    const HeldFileTable table = SampleTable(2);
    // With no database beside it, the temp file counts as a finished save: it is loaded and ends
    // up under the database's name, and one log line tells of it.
    WriteAll(temp, FormatDatabase(4, table).Bytes);
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_EQ(minutes.load(), 4u);
    EXPECT_EQ(back.size(), 2u);
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(temp));
    ASSERT_EQ(log.size(), 1u);
}

TEST_F(DatabaseFile, LoadPrefersTheDatabaseOverALeftoverTempFile)
{
    WriteAll(path, FormatDatabase(3, SampleTable(2)).Bytes);
    // Stops in the middle of a record and starts with 9, so a load that used it would show in the
    // minutes, which must be 3.
    WriteAll(temp, "9\r\n\\Device\\Harddisk");  // interrupted save
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_EQ(minutes.load(), 3u);
    EXPECT_EQ(back.size(), 2u);
}

TEST_F(DatabaseFile, MissingFileLoadsNothingAndIsCreatedEmpty)
{
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    // An empty file has no hold time line, so the caller's value stays instead of turning into 0.
    EXPECT_EQ(minutes.load(), 1u);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(ReadAll(path), "");
    EXPECT_FALSE(Exists(temp));
    // Loading the empty file changes nothing either.
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(minutes.load(), 1u);
}

TEST_F(DatabaseFile, UnreadableFileIsLoggedAndLeftAsItWas)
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
        // A file that exists but cannot be opened gives false, whereas a missing one gives true.
        // Callers need the difference, because saving over an unreadable file would lose its
        // records.
        EXPECT_FALSE(LoadDatabase(path, back, minutes, logger));
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(minutes.load(), 1u);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(L"could not be read"), std::wstring::npos);
    }
    // Read only after the block has closed the exclusive handle; before that, ReadAll could not
    // open the file and would return an empty string.
    EXPECT_EQ(ReadAll(path), content);
}

// Share mode 0 makes other opens of the file fail until the returned object closes its handle.
// Keep it in a variable for as long as the file should be blocked, and check it, since a failed
// open blocks nothing.
kzwin::UniqueFile HoldWithoutSharing(const std::wstring& path)
{
    return kzwin::UniqueFile(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// The maintenance thread's last pass (StopEvent already set): it loads if it still has to, then
// saves only what it may.
void RunMaintenanceStop(HeldFileTable& table, InProcessLock& lock, std::atomic<std::uint32_t>& minutes,
                        DatabaseLoadGate& gate, const std::wstring& path, const StoreLog& log)
{
    // Manual reset and set from the start, so every wait on it returns at once and stays
    // satisfied.
    const kzwin::UniqueHandle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    CleanupList cleanup;
    // The context points to the caller's objects and to the local cleanup list. MaintenanceThread
    // is called directly, not on a new thread, so they all outlive it. The gate comes from the
    // caller because it must remember between passes whether the file has been loaded.
    StoreThreadContext ctx;
    ctx.Table = &table;
    ctx.Cleanup = &cleanup;
    ctx.HeldFileLock = &lock;
    ctx.HoldMinutes = &minutes;
    ctx.StopEvent = stop.get();
    ctx.DatabasePath = path;
    ctx.Log = log;
    ctx.LoadGate = &gate;
    MaintenanceThread(ctx);
}

TEST_F(DatabaseFile, AFileThatCannotBeReadAtStartIsNotSavedOverAndIsMergedOnceReadable)
{
    const HeldFileTable onDisk = SampleTable(3);
    const std::string content = FormatDatabase(5, onDisk).Bytes;
    WriteAll(path, content);
    HeldFileTable table;
    std::atomic<std::uint32_t> minutes{1};
    DatabaseLoadGate gate;
    {
        const kzwin::UniqueFile exclusive = HoldWithoutSharing(path);
        ASSERT_TRUE(exclusive);
        EXPECT_FALSE(gate.LoadAtStart(path, table, minutes, logger));
        EXPECT_TRUE(table.empty());
        ASSERT_EQ(log.size(), 1u);
        // Error 32 is ERROR_SHARING_VIOLATION, which the exclusive handle causes.
        EXPECT_NE(log[0].find(L"could not be read (error 32)"), std::wstring::npos) << log[0];

        // Captured while the file could not be read: a new record, and one under the key of a
        // record in the file (captured later, so the newer of the two). The page sets 7 minutes.
        test::Insert(table, test::MakeRecord(L"C:\\D", L"new", 50));
        // The value marks the captured record. The file's f1 has the same key, so 4242 would be
        // gone if the merge let the file's copy win.
        test::Insert(table, test::MakeRecord(L"C:\\D", L"f1", 1)).Info4 = 4242;
        minutes = 7;
        // Passes while the file is held: nothing is written over it, the failure is not repeated.
        RunMaintenanceStop(table, lock, minutes, gate, path, logger);
        RunMaintenanceStop(table, lock, minutes, gate, path, logger);
        EXPECT_FALSE(gate.Loaded());
        EXPECT_EQ(log.size(), 1u);
    }
    EXPECT_EQ(ReadAll(path), content);
    EXPECT_FALSE(Exists(temp));

    // Readable again: the next pass loads it, keeps what was captured, then saves everything.
    RunMaintenanceStop(table, lock, minutes, gate, path, logger);
    EXPECT_TRUE(gate.Loaded());
    // Three records from the file and two captured ones make four, not five, because f1 is in
    // both.
    ASSERT_EQ(table.size(), 4u);
    for (const auto& [key, record] : onDisk) {
        ASSERT_EQ(table.count(key), 1u);
    }
    EXPECT_EQ(table.at(HeldKey(test::MakeRecord(L"C:\\D", L"f1", 1))).Info4, 4242u);
    // The file says 5, but 7 was set after the failed load, so the late load leaves it alone and
    // the save writes 7.
    EXPECT_EQ(minutes.load(), 7u);
    EXPECT_EQ(ReadAll(path), FormatDatabase(7, table).Bytes);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(DatabaseFile, TheFilesHoldTimeAppliesLateUnlessSetMeanwhileAndIsKeptWithinRange)
{
    // The expected value is the file's line brought into 1 to 30: 45 becomes 30, 0 becomes 1 and
    // 12 stays. Nothing sets the minutes between the failed and the late load, so the file's value
    // may apply.
    const std::pair<const char*, std::uint32_t> cases[] = {{"45", 30}, {"0", 1}, {"12", 12}};
    for (const auto& [line, expected] : cases) {
        WriteAll(path, std::string(line) + "\r\n");
        HeldFileTable table;
        std::atomic<std::uint32_t> minutes{1};
        DatabaseLoadGate gate;
        {
            const kzwin::UniqueFile exclusive = HoldWithoutSharing(path);
            ASSERT_TRUE(exclusive);
            EXPECT_FALSE(gate.LoadAtStart(path, table, minutes, logger));
            // A failed retry must not count as loaded, or the next one would return true without
            // reading the file.
            EXPECT_FALSE(gate.Retry(path, table, lock, minutes, logger));
        }
        EXPECT_TRUE(gate.Retry(path, table, lock, minutes, logger));
        EXPECT_EQ(minutes.load(), expected) << line;
        // Loaded once: later calls read nothing.
        WriteAll(path, "3\r\n");
        EXPECT_TRUE(gate.Retry(path, table, lock, minutes, logger));
        EXPECT_EQ(minutes.load(), expected) << line;
    }
}

TEST_F(DatabaseFile, RejectedRecordsAreLoggedOneLineEach)
{
    WriteAll(path, "1\r\n\\Device\\V\r\nC:\\D\\a\r\nC:\\Windows\\win.ini\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n");
    HeldFileTable back;
    std::atomic<std::uint32_t> minutes{1};
    EXPECT_TRUE(LoadDatabase(path, back, minutes, logger));
    EXPECT_TRUE(back.empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(L"line 2"), std::wstring::npos);
}

TEST_F(DatabaseFile, SaverRewritesOnlyWhenTheTableTheHoldTimeOrTheFileChanged)
{
    using Outcome = DatabaseSaver::Outcome;
    HeldFileTable table = SampleTable(3);
    // The saver remembers its last save between calls, so the steps below build on each other and
    // their order matters.
    DatabaseSaver saver(path, logger);
    // The first pass always saves: nothing says yet what is on disk.
    ASSERT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Saved);
    EXPECT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Unchanged);

    // A change to the table, and to the hold time alone.
    test::Insert(table, test::MakeRecord(L"C:\\D", L"new", 50));
    EXPECT_EQ(saver.SaveIfChanged(5, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(5, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(6, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Unchanged);

    // The file deleted, cut, or replaced by another file of the same size: written again.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), FormatDatabase(6, table).Bytes);
    // The hold time is right and the file is well formed, but the records are gone; the saver has
    // to notice that the file is no longer the one it wrote.
    WriteAll(path, "6\r\n");
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    const std::string full = ReadAll(path);
    const std::wstring other = dir + L"\\other.dat";
    // The same length as the saved file, so a comparison of sizes alone would miss the exchange.
    WriteAll(other, std::string(full.size(), 'x'));
    ASSERT_TRUE(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(path), full);
    EXPECT_EQ(saver.SaveIfChanged(6, table, lock), Outcome::Unchanged);

    // The stop's save writes whatever changed.
    EXPECT_EQ(saver.Save(6, table, lock), Outcome::Saved);
}

TEST_F(DatabaseFile, SaverTriesAFailedSaveAgainAtTheNextPass)
{
    using Outcome = DatabaseSaver::Outcome;
    const HeldFileTable table = SampleTable(2);
    const std::wstring sub = dir + L"\\later";
    const std::wstring inSub = sub + L"\\FileRestore.dat";
    DatabaseSaver saver(inSub, logger);
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Failed);  // the folder is missing
    // A failure must not be remembered as a save. Otherwise the call after the folder is created
    // would see an unchanged table, return Unchanged and leave the file missing.
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Failed);
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    // Nothing changed in the table, but the file was never written.
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Saved);
    EXPECT_EQ(ReadAll(inSub), FormatDatabase(3, table).Bytes);
    EXPECT_EQ(saver.SaveIfChanged(3, table, lock), Outcome::Unchanged);
    // TearDown knows only path and temp, and it could not remove dir while this subfolder is in
    // it.
    DeleteFileW(inSub.c_str());
    RemoveDirectoryW(sub.c_str());
}

TEST(WinFiles, RenameNeverReplacesAndDeleteTreeRemovesWholeTrees)
{
    const std::wstring dir = MakeTempDir();
    WinStoreFileOps fs;
    const std::wstring sub = dir + L"\\KZT{00000000-0000-0000-0000-000000000001}";
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((sub + L"\\S").c_str(), nullptr));
    WriteAll(sub + L"\\inner.txt", "x");
    WriteAll(sub + L"\\S\\deep.txt", "y");
    // Windows refuses to delete a read-only file until the attribute is cleared, so DeleteTree has
    // to deal with it to report Deleted below.
    ASSERT_TRUE(SetFileAttributesW((sub + L"\\S\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(fs.Exists(sub));
    // Receives the identity of the renamed object. It is handed to the cleanup entry further down,
    // so that DeleteTree can tell this object from another one under the same name.
    FileIdentity moved;
    EXPECT_EQ(fs.Rename(sub, dir + L"\\d_KZT", &moved), 0u);
    EXPECT_TRUE(moved.Known);
    // The first rename took the name away but its folder is still there, hence "file not found"
    // and not "path not found".
    EXPECT_EQ(fs.Rename(sub, dir + L"\\again", nullptr), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    // A missing folder reads as a missing path, as the take-over of inner records expects.
    EXPECT_EQ(fs.Rename(dir + L"\\none\\KZT{2}", dir + L"\\none\\x", nullptr),
              static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(fs.Rename(dir + L"\\d_KZT", dir + L"\\d_KZT\\S\\x", nullptr),
              static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));  // only within one folder

    // A taken name is never replaced.
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000002}";
    WriteAll(held, "held");
    WriteAll(dir + L"\\taken.txt", "someone else's");
    // A refused rename has to leave both files as they were, so the contents of source and target
    // are both read back.
    EXPECT_EQ(fs.Rename(held, dir + L"\\taken.txt", nullptr), kErrorAlreadyExists);
    EXPECT_EQ(ReadAll(dir + L"\\taken.txt"), "someone else's");
    EXPECT_EQ(ReadAll(held), "held");

    // Taken as a pattern, dir\* would cover everything in the folder; the next line checks that
    // the tree is still there.
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(dir + L"\\*")), DeleteOutcome::Failed);  // wildcards are refused
    EXPECT_TRUE(fs.Exists(dir + L"\\d_KZT\\inner.txt"));
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(dir + L"\\d_KZT", L"", moved)), DeleteOutcome::Deleted);
    EXPECT_FALSE(fs.Exists(dir + L"\\d_KZT"));
    // An entry made from the path alone, with no identity given, is deleted too.
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(held)), DeleteOutcome::Deleted);
    EXPECT_FALSE(fs.Exists(held));
    DeleteFileW((dir + L"\\taken.txt").c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(WinFiles, AnotherObjectUnderTheQueuedNameIsLeftAloneWithAWarning)
{
    const std::wstring dir = MakeTempDir();
    std::vector<std::wstring> warnings;
    WinStoreFileOps fs([&](const std::wstring& line) { warnings.push_back(line); });
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000003}";
    const std::wstring released = dir + L"\\x.txt_KZT{00000000-0000-0000-0000-000000000003}";
    WriteAll(held, "held");
    FileIdentity moved;
    ASSERT_EQ(fs.Rename(held, released, &moved), 0u);
    // The user puts another file of his under the name before the pass comes.
    WriteAll(dir + L"\\other", "not the held copy");
    // The other file was created while the held copy still existed, so the two cannot share a file
    // id. Created after this delete, it might be given the freed id on some file systems and pass
    // for the held copy.
    ASSERT_TRUE(DeleteFileW(released.c_str()));
    ASSERT_TRUE(MoveFileW((dir + L"\\other").c_str(), released.c_str()));

    // The identity was taken at the rename and describes the file deleted since. Refused is kept
    // apart from Failed: the entry was not tried and missed, it names something that is not to be
    // deleted.
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(released, L"", moved)), DeleteOutcome::Refused);
    EXPECT_EQ(ReadAll(released), "not the held copy");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], L"Held object left alone: " + released + L" (another object has taken its name)");
    DeleteFileW(released.c_str());
    RemoveDirectoryW(dir.c_str());
}

// All four events are manual reset and start unset, so a signal stays until someone resets it. The
// exchange through the page relies on each side clearing the event it has consumed.
struct Events {
    kzwin::UniqueHandle stopOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle presentOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle uiSideOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle srvSideOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Members are initialised in the order of declaration, so the owners have to stay above these
    // plain copies of their handles.
    HANDLE stop = stopOwner.get();
    HANDLE present = presentOwner.get();
    HANDLE uiSide = uiSideOwner.get();
    HANDLE srvSide = srvSideOwner.get();
    InProcessLock lock;
};

TEST(Threads, UiCommandThreadAnswersThroughThePageAndEndsOnStop)
{
    Events ev;
    std::vector<std::uint8_t> page(kSharedPageSize, 0);
    HeldFileTable table;
    test::Insert(table, test::MakeRecord(L"C:\\A", L"x", 1));
    CleanupList cleanup;
    std::atomic<std::uint32_t> minutes{12};
    StoreThreadContext ctx;
    ctx.Table = &table;
    ctx.Cleanup = &cleanup;
    ctx.HeldFileLock = &ev.lock;
    ctx.HoldMinutes = &minutes;
    ctx.StopEvent = ev.stop;
    ctx.UiPresentEvent = ev.present;
    ctx.UiSideEvent = ev.uiSide;
    ctx.SrvSideEvent = ev.srvSide;
    ctx.Page = page.data();
    // The thread works on ctx and on the local objects it points to, so it has to be joined before
    // they go out of scope.
    std::thread ui([&] { UiCommandThread(ctx); });

    // The UI's side: open, ask for the hold time, read the answer, acknowledge.
    SetEvent(ev.present);
    const std::uint32_t command[5] = {3, 0, 0, 0, 1};
    // The command has to be in the page before uiSide is set, because the thread may read it as
    // soon as the event is signalled.
    std::memcpy(page.data(), command, sizeof(command));
    SetEvent(ev.uiSide);
    ASSERT_EQ(WaitForSingleObject(ev.srvSide, 5000), WAIT_OBJECT_0);
    std::uint32_t answer = 0;
    std::memcpy(&answer, page.data() + kHoldMinutesOffset, 4);
    EXPECT_EQ(answer, 12u);
    // Cleared before the acknowledgement, so the next wait on srvSide can only be satisfied by a
    // new answer.
    ResetEvent(ev.srvSide);
    SetEvent(ev.uiSide);

    // Then a listing of one page.
    Sleep(50);  // the service clears the acknowledgement
    // A wait of 0 ms only polls, and it does not reset a manual reset event. If the
    // acknowledgement were still set, the next SetEvent would change nothing and the service could
    // clear the new command along with it.
    EXPECT_EQ(WaitForSingleObject(ev.uiSide, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const std::uint32_t list[1] = {0};
    std::memcpy(page.data(), list, 4);
    SetEvent(ev.uiSide);
    ASSERT_EQ(WaitForSingleObject(ev.srvSide, 5000), WAIT_OBJECT_0);
    std::uint32_t header[3];
    std::memcpy(header, page.data(), 12);
    // The table holds a single record, so the listing fits one page and both words are 1.
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(header[2], 1u);
    ResetEvent(ev.srvSide);
    SetEvent(ev.uiSide);

    SetEvent(ev.stop);
    ui.join();  // ends within one 3 s wait
}

TEST(Threads, MaintenanceThreadSavesAndCleansUpAtStop)
{
    Events ev;
    const std::wstring dir = MakeTempDir();
    const std::wstring queued = dir + L"\\x_KZT{00000000-0000-0000-0000-000000000002}";
    // A folder with a file in it, so the cleanup has to remove a tree and not just one name.
    ASSERT_TRUE(CreateDirectoryW(queued.c_str(), nullptr));
    WriteAll(queued + L"\\inner.txt", "x");
    HeldFileTable table;
    test::Insert(table, test::MakeRecord(L"C:\\A", L"x", 1, 0));  // expired, but stop does not expire
    CleanupList cleanup{queued};
    std::atomic<std::uint32_t> minutes{9};
    StoreThreadContext ctx;
    ctx.Table = &table;
    ctx.Cleanup = &cleanup;
    ctx.HeldFileLock = &ev.lock;
    ctx.HoldMinutes = &minutes;
    ctx.StopEvent = ev.stop;
    ctx.UiPresentEvent = ev.present;
    // LoadGate is left at its default here, unlike in RunMaintenanceStop, and the pass saves
    // without a load before it.
    ctx.DatabasePath = dir + L"\\FileRestore.dat";
    // Set before the call, so MaintenanceThread makes its last pass on this thread and returns;
    // the table can then be read without the lock.
    SetEvent(ev.stop);
    MaintenanceThread(ctx);

    EXPECT_FALSE(Exists(queued));
    EXPECT_TRUE(cleanup.empty());
    EXPECT_EQ(ReadAll(ctx.DatabasePath), FormatDatabase(9, table).Bytes);
    // Held shows that the stop pass did not treat the record as expired, although its hold time
    // has run out.
    EXPECT_EQ(table.begin()->second.State, RecordState::Held);
    DeleteFileW(ctx.DatabasePath.c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace restore
