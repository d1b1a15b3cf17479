#include "FakeStore.h"
#include "HeldFileStore.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <utility>
#include <vector>

namespace restore {
namespace {

using test::FakeFiles;
using test::Insert;
using test::MakeRecord;

TEST(Keys, FollowTheVolumeAndPathRules)
{
    HeldFileRecord r = MakeRecord(L"C:\\Users\\A", L"x.txt", 1);
    EXPECT_EQ(HeldKey(r), L"\\Device\\HarddiskVolume2\\Users\\A\\KZT" + test::Guid(1));
    EXPECT_EQ(CandidateKey(L"\\Device\\V", L"\\A\\b"), L"\\Device\\V\\A\\b");
    EXPECT_EQ(CandidateKey(L"\\Device\\V", L"A\\b"), L"\\Device\\V\\A\\b");
    EXPECT_EQ(CandidateKey(L"\\Device\\V", L""), L"\\Device\\V\\");
    EXPECT_EQ(CandidateKeyFromDosPath(L"\\Device\\V", L"C:\\A\\b"), L"\\Device\\V\\A\\b");
    EXPECT_EQ(CandidateKeyFromDosPath(L"\\Device\\V", L"C"), L"\\Device\\V");
    EXPECT_EQ(ReleaseName(r), L"C:\\Users\\A\\x.txt_KZT" + test::Guid(1));
}

TEST(Table, OrdersByCodeUnitsAndKeepsTheFirstRecord)
{
    HeldFileTable table;
    table.emplace(L"b", HeldFileRecord{});
    table.emplace(L"B", HeldFileRecord{});
    table.emplace(L"a", HeldFileRecord{});
    HeldFileRecord second;
    second.Size = 99;
    EXPECT_FALSE(table.emplace(L"a", second).second);
    std::wstring order;
    for (const auto& [key, r] : table) order += key;
    EXPECT_EQ(order, L"Bab");
    EXPECT_EQ(table.at(L"a").Size, 0);
}

TEST(Table, CountsEveryChangeThatReachesItsContent)
{
    HeldFileTable table;
    FakeFiles files;
    CleanupList cleanup;
    std::uint64_t last = table.ChangeCount();
    // Each step and whether it must move the count.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"insert", [&] { Insert(table, MakeRecord(L"C:\\A", L"a", 1)); }},
        {"try_emplace", [&] { table.try_emplace(L"k", HeldFileRecord{}); }},
        {"emplace_hint", [&] { table.emplace_hint(table.end(), L"z", HeldFileRecord{}); }},
        {"erase by key", [&] { table.erase(L"k"); }},
        {"erase by iterator", [&] { table.erase(table.find(L"z")); }},
        {"in place", [&] { table.MarkChanged(); }},
        {"release",
         [&] { ReleaseRecord(table, cleanup, table.begin()->second, ReleaseCaller::UiSelected, files); }},
        {"clear", [&] { table.clear(); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        EXPECT_GT(table.ChangeCount(), last) << name;
        last = table.ChangeCount();
    }
    // What leaves the content as it was leaves the count too.
    Insert(table, MakeRecord(L"C:\\A", L"a", 1));
    last = table.ChangeCount();
    EXPECT_FALSE(table.emplace(HeldKey(MakeRecord(L"C:\\A", L"a", 1)), HeldFileRecord{}).second);
    EXPECT_EQ(table.erase(L"absent"), 0u);
    (void)table.find(L"absent");
    EXPECT_EQ(table.ChangeCount(), last);
}

struct ShapeCase {
    const wchar_t* former;
    const wchar_t* held;
    bool ok;
};

class HeldPathShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(HeldPathShape, AcceptsOnlyAHoldNameBesideTheFormerPath)
{
    HeldFileRecord r;
    r.FormerPath = GetParam().former;
    r.HeldPath = GetParam().held;
    EXPECT_EQ(HasHeldPathShape(r), GetParam().ok) << r.FormerPath.str() << L" | " << r.HeldPath.str();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, HeldPathShape, ::testing::Values(
    ShapeCase{L"C:\\A\\x.txt", L"C:\\A\\KZT{0123ABCD-89ab-CDEF-0123-456789ABCDEF}", true},
    ShapeCase{L"C:\\x.txt",    L"C:\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", true},
    ShapeCase{L"C:\\A\\x.txt", L"C:\\B\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},   // other directory
    ShapeCase{L"C:\\A\\x.txt", L"C:\\Windows\\system32\\drivers", false},                     // not a hold name
    ShapeCase{L"C:\\A\\x.txt", L"C:\\A\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEG}", false},    // not hex
    ShapeCase{L"C:\\A\\x.txt", L"C:\\A\\KZT{0123ABCD-89AB-CDEF-0123456789ABCDEF0}", false},   // hyphen missing
    ShapeCase{L"C:\\A\\x.txt", L"C:\\A\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}x", false},  // trailing text
    ShapeCase{L"C:\\A\\x.txt", L"C:\\A\\kzt{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},
    ShapeCase{L"C:\\*\\x.txt", L"C:\\*\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},   // wildcard
    ShapeCase{L"\\A\\x.txt",   L"\\A\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},     // no drive
    ShapeCase{L"C:\\A\\",      L"C:\\A\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},   // no name
    ShapeCase{L"C:\\A\\x:s",   L"C:\\A\\KZT{0123ABCD-89AB-CDEF-0123-456789ABCDEF}", false},   // stream colon
    ShapeCase{L"",             L"", false}));
// clang-format on

TEST(ReKeyCopy, InsertsUnderTheNewPathWithTheSameStateAndExpiry)
{
    HeldFileTable table;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 1, 555));
    r.State = RecordState::Released;
    ReKeyCopy(table, r, L"C:\\B\\x.txt");
    const auto& copy = table.at(L"\\Device\\HarddiskVolume2\\B\\x.txt");
    EXPECT_EQ(copy.FormerPath, L"C:\\B\\x.txt");
    EXPECT_EQ(copy.HeldPath, r.HeldPath);
    EXPECT_EQ(copy.State, RecordState::Released);
    EXPECT_EQ(copy.ExpiryTime, 555);
    // A present key keeps its record.
    HeldFileRecord other = r;
    other.ExpiryTime = 1;
    ReKeyCopy(table, other, L"C:\\B\\x.txt");
    EXPECT_EQ(table.at(L"\\Device\\HarddiskVolume2\\B\\x.txt").ExpiryTime, 555);
}

struct ReleaseCase {
    ReleaseCaller caller;
    bool renameFails;
    RecordState after;
};

class ReleaseRules : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseRules, RenamesQueuesAndSetsTheCallersState)
{
    const ReleaseCase& c = GetParam();
    HeldFileTable table;
    CleanupList cleanup;
    FakeFiles fs;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 7));
    const std::wstring held = r.HeldPath;
    const std::wstring release = ReleaseName(r);
    if (!c.renameFails) fs.existing.insert(held);  // a held copy that disappeared cannot be renamed

    ReleaseRecord(table, cleanup, r, c.caller, fs);

    EXPECT_EQ(r.State, c.after);
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].Path, c.renameFails ? held : release);
    EXPECT_EQ(cleanup[0].VolumeName, L"\\Device\\HarddiskVolume2");
    // Only the object the rename itself moved has an identity to check before its deletion.
    EXPECT_EQ(cleanup[0].Identity.Known, !c.renameFails);
    // The re-keyed copy answers for the release name until the purge.
    const auto copy = table.find(L"\\Device\\HarddiskVolume2" + release.substr(2));
    ASSERT_NE(copy, table.end());
    EXPECT_EQ(copy->second.State, RecordState::Released);
    EXPECT_EQ(copy->second.FormerPath, release);
    EXPECT_EQ(fs.existing.count(release), c.renameFails ? 0u : 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Callers, ReleaseRules, ::testing::Values(
    ReleaseCase{ReleaseCaller::UiSelected, false, RecordState::Gone},
    ReleaseCase{ReleaseCaller::Expiry,     false, RecordState::Released},
    ReleaseCase{ReleaseCaller::ReleaseAll, false, RecordState::Released},
    ReleaseCase{ReleaseCaller::UiSelected, true,  RecordState::Released},
    ReleaseCase{ReleaseCaller::Expiry,     true,  RecordState::Released}));
// clang-format on

TEST(RestoreRecord, RenamesToAFreeNameAndTellsTheShell)
{
    FakeFiles fs;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"report.doc", 1);
    fs.existing = {r.HeldPath, L"C:\\A\\report.doc"};
    EXPECT_TRUE(RestoreRecord(r, fs));
    EXPECT_TRUE(fs.existing.count(L"C:\\A\\report.doc.doc"));
    EXPECT_FALSE(fs.existing.count(r.HeldPath));
    EXPECT_EQ(fs.notified, std::vector<std::wstring>{L"C:\\A\\report.doc.doc"});
}

TEST(RestoreRecord, FailedRenameStillReportsDoneAndNotifiesTheHeldPath)
{
    FakeFiles fs;  // held copy missing
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1);
    r.State = RecordState::Released;
    EXPECT_TRUE(RestoreRecord(r, fs));
    EXPECT_EQ(fs.notified, std::vector<std::wstring>{r.HeldPath});
}

TEST(RestoreRecord, RefusesAGoneRecord)
{
    FakeFiles fs;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1);
    fs.existing.insert(r.HeldPath);
    r.State = RecordState::Gone;
    EXPECT_FALSE(RestoreRecord(r, fs));
    EXPECT_TRUE(fs.renames.empty());
}

TEST(ReleaseRecord, ANameTakenMeanwhileMovesTheCopyBesideItAndKeysTheCopyThere)
{
    HeldFileTable table;
    CleanupList cleanup;
    FakeFiles fs;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 7));
    const std::wstring release = ReleaseName(r);
    const std::wstring beside = release + UniqueSuffix(release);
    fs.existing.insert(r.HeldPath);
    fs.takenAtRename.insert(release);  // free when chosen, taken when the rename comes

    ReleaseRecord(table, cleanup, r, ReleaseCaller::Expiry, fs);

    ASSERT_EQ(fs.renames.size(), 2u);
    EXPECT_EQ(fs.renames[1].second, beside);
    EXPECT_EQ(test::QueuedPaths(cleanup), std::vector<std::wstring>{beside});
    EXPECT_TRUE(fs.existing.count(release));  // what took the name stays
    EXPECT_EQ(table.count(L"\\Device\\HarddiskVolume2" + beside.substr(2)), 1u);
    EXPECT_EQ(table.count(L"\\Device\\HarddiskVolume2" + release.substr(2)), 0u);
}

TEST(ReleaseRecord, AHeldPathThatLeadsElsewhereQueuesNothingAndTheRecordEnds)
{
    HeldFileTable table;
    CleanupList cleanup;
    FakeFiles fs;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 7));
    fs.renameErrors[r.HeldPath] = kErrorNotTheHeldObject;
    ReleaseRecord(table, cleanup, r, ReleaseCaller::UiSelected, fs);
    EXPECT_TRUE(cleanup.empty());
    EXPECT_EQ(r.State, RecordState::Released);  // purged at the next pass, never retried
}

TEST(RestoreRecord, ANameTakenMeanwhileLandsBesideItNeverOverIt)
{
    FakeFiles fs;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"report.doc", 1);
    fs.existing = {r.HeldPath};
    fs.takenAtRename = {L"C:\\A\\report.doc"};
    EXPECT_TRUE(RestoreRecord(r, fs));
    EXPECT_TRUE(fs.existing.count(L"C:\\A\\report.doc.doc"));
    EXPECT_FALSE(fs.existing.count(r.HeldPath));
    EXPECT_EQ(fs.notified, std::vector<std::wstring>{L"C:\\A\\report.doc.doc"});
}

TEST(RestoreRecord, GivesUpAfterAFewTakenNames)
{
    // Every name is taken by the time the rename comes: a bounded number of tries.
    class AlwaysTaken : public FakeFiles {
        std::uint32_t Rename(const std::wstring& from, const std::wstring& to, FileIdentity*) override
        {
            renames.emplace_back(from, to);
            return kErrorAlreadyExists;
        }
    } fs;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1);
    EXPECT_TRUE(RestoreRecord(r, fs));
    EXPECT_EQ(fs.renames.size(), 8u);
    EXPECT_EQ(fs.notified, std::vector<std::wstring>{r.HeldPath});
}

struct PathCase {
    const wchar_t* expected;
    const wchar_t* finalPath;
    bool same;
};

class ObjectPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ObjectPath, ComparesTheFinalPathAsWindowsComparesNames)
{
    EXPECT_EQ(IsSameObjectPath(GetParam().expected, GetParam().finalPath), GetParam().same)
        << std::string(GetParam().finalPath, GetParam().finalPath + std::wcslen(GetParam().finalPath));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ObjectPath, ::testing::Values(
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\C:\\Users\\u\\x\\a.txt", true},
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\c:\\USERS\\U\\X\\A.TXT", true},        // case does not matter
    PathCase{L"C:\\Users\\u\\x\\\x00e4.txt", L"\\\\?\\C:\\Users\\u\\x\\\x00c4.txt", true},  // nor beyond ASCII
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"C:\\Users\\u\\x\\a.txt", true},                // no prefix
    PathCase{L"C:\\", L"\\\\?\\C:\\", true},                                                  // a drive root
    PathCase{L"C:\\Users\\u\\x", L"\\\\?\\C:\\Users\\u\\x\\", true},
    PathCase{L"\\\\srv\\share\\a", L"\\\\?\\UNC\\srv\\share\\a", true},
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\C:\\Target\\a.txt", false},          // through a link
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\C:\\Users\\u\\x\\a.txt2", false},
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\C:\\Users\\u\\x", false},
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\D:\\Users\\u\\x\\a.txt", false},
    PathCase{L"C:\\Users\\u\\x\\a.txt", L"\\\\?\\UNC\\C:\\Users\\u\\x\\a.txt", false},
    PathCase{L"", L"", false}));
// clang-format on

TEST(SameFolder, OnlyNamesInTheSameFolder)
{
    EXPECT_TRUE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\B\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\sub\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\"));
    EXPECT_FALSE(IsInSameFolder(L"KZT{1}", L"x.txt"));
}

TEST(MoveQueuedUnder, QueuedDeletionsFollowTheirDirectoryOnItsVolumeOnly)
{
    const std::wstring vol = L"\\Device\\HarddiskVolume2";
    const FileIdentity id{true, 1, 42};
    CleanupList cleanup{{L"C:\\U\\Old\\a.txt_KZT{1}", vol, id},
                        {L"C:\\U\\Old\\S\\D_KZT{2}", vol},
                        {L"C:\\U\\Old", vol},              // the directory itself
                        {L"C:\\U\\Older\\b_KZT{3}", vol},  // only shares the start of the name
                        {L"C:\\U\\Old\\c_KZT{4}", L"\\Device\\HarddiskVolume3"},
                        {L"C:\\U\\x_KZT{5}", vol}};
    EXPECT_EQ(MoveQueuedUnder(cleanup, vol, L"\\U\\Old", L"C:\\U\\New"), 3u);
    EXPECT_EQ(
        test::QueuedPaths(cleanup),
        (std::vector<std::wstring>{L"C:\\U\\New\\a.txt_KZT{1}", L"C:\\U\\New\\S\\D_KZT{2}", L"C:\\U\\New",
                                   L"C:\\U\\Older\\b_KZT{3}", L"C:\\U\\Old\\c_KZT{4}", L"C:\\U\\x_KZT{5}"}));
    EXPECT_EQ(cleanup[0].Identity, id);  // the identity goes with the entry
}

struct UniqueCase {
    std::vector<std::wstring> existing;
    const wchar_t* path;
    const wchar_t* expected;
};

class UniquePath : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniquePath, AppendsTheSuffixWhileTaken)
{
    FakeFiles fs;
    fs.existing.insert(GetParam().existing.begin(), GetParam().existing.end());
    EXPECT_EQ(MakeUniquePath(GetParam().path, fs), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, UniquePath, ::testing::Values(
    UniqueCase{{}, L"C:\\A\\report.doc", L"C:\\A\\report.doc"},
    UniqueCase{{L"C:\\A\\report.doc"}, L"C:\\A\\report.doc", L"C:\\A\\report.doc.doc"},
    UniqueCase{{L"C:\\A\\report.doc", L"C:\\A\\report.doc.doc"}, L"C:\\A\\report.doc", L"C:\\A\\report.doc.doc.doc"},
    UniqueCase{{L"C:\\A\\Photos"}, L"C:\\A\\Photos", L"C:\\A\\Photos_KZR"},
    UniqueCase{{L"C:\\A.b\\Photos"}, L"C:\\A.b\\Photos", L"C:\\A.b\\Photos_KZR"},       // dot only in the directory
    UniqueCase{{L"C:\\A\\x.tar.gz"}, L"C:\\A\\x.tar.gz", L"C:\\A\\x.tar.gz.gz"}));
// clang-format on

TEST(UniquePath, EndsEvenWhenEverythingExists)
{
    class AlwaysThere : public FakeFiles {
        bool Exists(const std::wstring&) override { return true; }
    } fs;
    EXPECT_GT(MakeUniquePath(L"C:\\A\\x", fs).size(), 32767u);
}

}  // namespace
}  // namespace restore
