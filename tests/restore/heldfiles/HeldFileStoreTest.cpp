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

// A key is the volume name plus the path without its drive, so C:\A\b on \Device\V becomes
// \Device\V\A\b. A missing leading backslash is added, and a DOS path too short to hold a drive
// gives the bare volume name. The release name is the former path, an underscore and the hold
// name.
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

// Order goes by the numeric value of the characters: B (0x42), a (0x61), b (0x62). Keys that
// differ only in case are therefore separate records. A second emplace under a present key changes
// nothing, so Size stays 0 and not 99.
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

// The steps share one table and depend on their order: the erase steps remove the k and z added
// before them, which leaves the first record for the release step to work on.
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
        // Tested as greater, not as plus one, because a step may change the table more than once;
        // a release, for example, also adds a re-keyed copy.
        EXPECT_GT(table.ChangeCount(), last) << name;
        last = table.ChangeCount();
    }
    // What leaves the content as it was leaves the count too.
    Insert(table, MakeRecord(L"C:\\A", L"a", 1));
    // The baseline is taken after the insert, so only the refused emplace, the erase of an absent
    // key and the look-up are measured.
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

// A held path passes if it lies in the former path's directory and its name is KZT in capitals
// plus a braced GUID with hyphens in place, hex digits in either case and nothing after it. The
// former path needs a drive and a file name, and may hold no wildcard or second colon. A file in
// the drive root passes too: C:\x.txt goes with C:\KZT{...}.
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
    // The new key is the volume name plus \B\x.txt. HeldPath is carried over as it was, so the
    // copy still points to where the object was held.
    ReKeyCopy(table, r, L"C:\\B\\x.txt");
    const auto& copy = table.at(L"\\Device\\HarddiskVolume2\\B\\x.txt");
    EXPECT_EQ(copy.FormerPath, L"C:\\B\\x.txt");
    EXPECT_EQ(copy.HeldPath, r.HeldPath);
    EXPECT_EQ(copy.State, RecordState::Released);
    EXPECT_EQ(copy.ExpiryTime, 555);
    // A present key keeps its record.
    HeldFileRecord other = r;
    // The changed expiry shows which record survives: 555 means the first copy stayed, 1 would
    // mean it was overwritten.
    other.ExpiryTime = 1;
    ReKeyCopy(table, other, L"C:\\B\\x.txt");
    EXPECT_EQ(table.at(L"\\Device\\HarddiskVolume2\\B\\x.txt").ExpiryTime, 555);
}

// There means the held path exists and can be renamed, Gone that nothing is at it, and Open that
// it exists but its rename fails with a sharing violation.
enum class HeldCopy { There, Gone, Open };

struct ReleaseCase {
    ReleaseCaller caller;
    HeldCopy copy;
    RecordState after;
};

class ReleaseRules : public ::testing::TestWithParam<ReleaseCase> {};

// The caller matters only when the copy was renamed: a release selected in the UI then ends as
// Gone, one by expiry or for all records as Released. A missing copy ends as Released for both
// callers tried, and an open one stays Held for all three.
TEST_P(ReleaseRules, RenamesQueuesWithTheIdentityAndSetsTheCallersState)
{
    const ReleaseCase& c = GetParam();
    HeldFileTable table;
    CleanupList cleanup;
    FakeFiles fs;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 7));
    // Both names are copied before the call, so the checks below do not depend on what the release
    // does to the record.
    const std::wstring held = r.HeldPath;
    const std::wstring release = ReleaseName(r);
    if (c.copy != HeldCopy::Gone) fs.existing.insert(held);
    if (c.copy == HeldCopy::Open) fs.renameErrors[held] = kErrorSharingViolation;

    const bool left = ReleaseRecord(table, cleanup, r, c.caller, fs);

    EXPECT_EQ(r.State, c.after);
    // The result tells whether the record left the Held state, so false means the release has to
    // be tried again.
    EXPECT_EQ(left, c.after != RecordState::Held);
    // Dropping the two characters of C: turns the release path into the key of its re-keyed copy.
    const auto copy = table.find(L"\\Device\\HarddiskVolume2" + release.substr(2));
    if (c.copy == HeldCopy::There) {
        // The object is queued with the identity read from it, never as a bare path.
        ASSERT_EQ(cleanup.size(), 1u);
        EXPECT_EQ(cleanup[0].Path, release);
        EXPECT_EQ(cleanup[0].VolumeName, L"\\Device\\HarddiskVolume2");
        EXPECT_TRUE(cleanup[0].Identity.Known);
        // The fake carries an identity over to the new name only if one was stored for the old
        // name. An entry under the release name thus shows that the copy was identified before it
        // was renamed.
        EXPECT_EQ(cleanup[0].Identity, fs.identities.at(release));
    } else {
        EXPECT_TRUE(cleanup.empty()) << "nothing is queued without an object the service renamed";
    }
    if (c.copy == HeldCopy::Open) {
        // Tried again at the next pass: its hold is over, it stays listed, one warning.
        EXPECT_EQ(r.ExpiryTime, 0);
        EXPECT_EQ(copy, table.end());
        ASSERT_EQ(fs.warnings.size(), 1u);
        EXPECT_NE(fs.warnings[0].find(L"could not be released yet: " + held), std::wstring::npos);
        EXPECT_FALSE(ReleaseRecord(table, cleanup, r, c.caller, fs));
        EXPECT_EQ(fs.warnings.size(), 1u) << "logged once per record";
        // With the scripted error removed, the same record releases normally, so the failed tries
        // left nothing behind that blocks it.
        fs.renameErrors.clear();  // let go
        EXPECT_TRUE(ReleaseRecord(table, cleanup, r, c.caller, fs));
        ASSERT_EQ(cleanup.size(), 1u);
        EXPECT_EQ(cleanup[0].Path, release);
        EXPECT_TRUE(cleanup[0].Identity.Known);
    } else {
        // The re-keyed copy answers for the release name until the purge.
        ASSERT_NE(copy, table.end());
        EXPECT_EQ(copy->second.State, RecordState::Released);
        EXPECT_EQ(copy->second.FormerPath, release);
        EXPECT_TRUE(fs.warnings.empty());
    }
    // The open copy has been released by its retry at this point, so only the missing one leaves
    // no file under the release name.
    EXPECT_EQ(fs.existing.count(release), c.copy == HeldCopy::Gone ? 0u : 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Callers, ReleaseRules, ::testing::Values(
    ReleaseCase{ReleaseCaller::UiSelected, HeldCopy::There, RecordState::Gone},
    ReleaseCase{ReleaseCaller::Expiry,     HeldCopy::There, RecordState::Released},
    ReleaseCase{ReleaseCaller::ReleaseAll, HeldCopy::There, RecordState::Released},
    ReleaseCase{ReleaseCaller::UiSelected, HeldCopy::Gone,  RecordState::Released},
    ReleaseCase{ReleaseCaller::Expiry,     HeldCopy::Gone,  RecordState::Released},
    ReleaseCase{ReleaseCaller::UiSelected, HeldCopy::Open,  RecordState::Held},
    ReleaseCase{ReleaseCaller::Expiry,     HeldCopy::Open,  RecordState::Held},
    ReleaseCase{ReleaseCaller::ReleaseAll, HeldCopy::Open,  RecordState::Held}));
// clang-format on

TEST(ReleaseRecord, AnotherObjectUnderTheHeldNameIsLeftAlone)
{
    HeldFileTable table;
    CleanupList cleanup;
    FakeFiles fs;
    HeldFileRecord& r = Insert(table, MakeRecord(L"C:\\A", L"x.txt", 7));
    // The two identities differ only in their last number, 1 against 2, so that alone must be
    // enough to tell the objects apart. The call still returns true: the record ends although
    // nothing was renamed or queued.
    r.Identity = FileIdentity{true, 7, 1};
    fs.existing.insert(r.HeldPath);
    fs.identities[r.HeldPath] = FileIdentity{true, 7, 2};  // swapped since it was held
    EXPECT_TRUE(ReleaseRecord(table, cleanup, r, ReleaseCaller::Expiry, fs));
    EXPECT_TRUE(cleanup.empty());
    EXPECT_TRUE(fs.existing.count(r.HeldPath));
}

// The former name is taken, so the extension is added once more and report.doc.doc is used. The
// shell is told the name the file really got, not the former one.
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

// The true result means the record was handled, not that a file came back. A Released record is
// accepted here as well, unlike a Gone one.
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
    // The copy is present, so only the state can be the reason for the refusal, and no rename is
    // even tried.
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
    // The second choice is the taken name with its own suffix added, computed here with the same
    // function so that the test does not spell it out.
    const std::wstring beside = release + UniqueSuffix(release);
    fs.existing.insert(r.HeldPath);
    fs.takenAtRename.insert(release);  // free when chosen, taken when the rename comes

    ReleaseRecord(table, cleanup, r, ReleaseCaller::Expiry, fs);

    // The first rename fails on the taken name and the second goes beside it. Queue entry and
    // table key must both follow the second, or the deletion would aim at the object that took the
    // name.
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
    // The fake reports this error from Identify as well as from the rename, so the result is the
    // same whichever the release asks first.
    fs.renameErrors[r.HeldPath] = kErrorNotTheHeldObject;
    ReleaseRecord(table, cleanup, r, ReleaseCaller::UiSelected, fs);
    EXPECT_TRUE(cleanup.empty());
    // A release from the UI would end as Gone had the copy been renamed; without a rename it ends
    // as Released.
    EXPECT_EQ(r.State, RecordState::Released);  // purged at the next pass, never retried
}

TEST(RestoreRecord, ANameTakenMeanwhileLandsBesideItNeverOverIt)
{
    FakeFiles fs;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"report.doc", 1);
    fs.existing = {r.HeldPath};
    // Exists still calls this name free, so it is chosen first. The failed rename then puts it
    // into the fake's set, and the next choice becomes report.doc.doc.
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
        std::uint32_t RenameObject(const std::wstring& from, const std::wstring& to, const FileIdentity&,
                                   FileIdentity*) override
        {
            renames.emplace_back(from, to);
            return kErrorAlreadyExists;
        }
    } fs;
    // The fake's set is empty, so Exists calls each name free and only the rename reports it
    // taken. Without a limit on the tries this would loop forever.
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1);
    EXPECT_TRUE(RestoreRecord(r, fs));
    // Eight attempts is the fixed limit. After them the call still returns true and the notice
    // names the held path, as for any other failed rename.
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
    // The text up to the last backslash must be equal, so a file in a subfolder does not count. A
    // path that ends in a backslash has no name, and two bare names have no folder to share; both
    // give false.
    EXPECT_TRUE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\B\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\sub\\x.txt"));
    EXPECT_FALSE(IsInSameFolder(L"C:\\A\\KZT{1}", L"C:\\A\\"));
    EXPECT_FALSE(IsInSameFolder(L"KZT{1}", L"x.txt"));
}

// An entry is followed when it is on the given volume, is the moved directory or lies below it,
// has an identity, and can be located. Entries 1 to 3 meet all of this, hence the result 3; the
// other four each miss one condition and keep their path.
TEST(MoveQueuedUnder, QueuedDeletionsAreFoundAgainByIdentityOnTheirVolumeOnly)
{
    const std::wstring vol = L"\\Device\\HarddiskVolume2";
    const auto id = [](std::uint64_t n) { return FileIdentity{true, 1, n}; };
    CleanupList cleanup{{L"C:\\U\\Old\\a.txt_KZT{1}", vol, id(1)},
                        {L"C:\\U\\Old\\S\\D_KZT{2}", vol, id(2)},
                        {L"C:\\U\\Old", vol, id(3)},              // the directory itself
                        {L"C:\\U\\Older\\b_KZT{3}", vol, id(4)},  // only shares the start of the name
                        {L"C:\\U\\Old\\c_KZT{4}", L"\\Device\\HarddiskVolume3", id(5)},
                        {L"C:\\U\\Old\\e_KZT{6}", vol},          // no identity: never followed
                        {L"C:\\U\\Old\\f_KZT{7}", vol, id(7)}};  // not found again
    FakeFiles fs;
    // Where the objects really are now; the notice's own text plays no part.
    for (std::uint64_t n = 1; n <= 6; ++n) fs.located[n] = L"C:\\Real\\" + std::to_wstring(n);
    EXPECT_EQ(MoveQueuedUnder(cleanup, vol, L"C:\\U\\Old", fs), 3u);
    EXPECT_EQ(test::QueuedPaths(cleanup),
              (std::vector<std::wstring>{L"C:\\Real\\1", L"C:\\Real\\2", L"C:\\Real\\3",
                                         L"C:\\U\\Older\\b_KZT{3}", L"C:\\U\\Old\\c_KZT{4}",
                                         L"C:\\U\\Old\\e_KZT{6}", L"C:\\U\\Old\\f_KZT{7}"}));
    EXPECT_EQ(cleanup[0].Identity, id(1));  // the identity goes with the entry
}

struct UniqueCase {
    std::vector<std::wstring> existing;
    const wchar_t* path;
    const wchar_t* expected;
};

class UniquePath : public ::testing::TestWithParam<UniqueCase> {};

// The suffix is the extension of the last path part, or _KZR if that part has no dot, and it is
// added again while the result is taken. For x.tar.gz it is .gz, giving x.tar.gz.gz; the dot in
// C:\A.b\Photos belongs to the directory and is ignored.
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
    // Windows paths hold at most 32767 characters, so a longer name cannot exist and the search
    // may stop there. The caller then gets a name no file can have, and its rename has to fail.
    EXPECT_GT(MakeUniquePath(L"C:\\A\\x", fs).size(), 32767u);
}

}  // namespace
}  // namespace restore
