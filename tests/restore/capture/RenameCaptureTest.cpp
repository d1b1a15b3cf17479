/*
 * Tests what a directory rename does to the tables: the records of held objects, the queued
 * deletions and the candidates under the old path. The rig's located map plays the file system,
 * giving for each file identity the path where the object is now, and the rename handler is
 * expected to go by that and not by the new name in the notice. MoveDir therefore runs before the
 * rename notice is sent. When the objects turn up in a recycle bin, their records end and pairs of
 * names wait in ctx.PendingMoves until a let-go deletion hands them to a worker.
 */
#include "CaptureFakes.h"

#include <gtest/gtest.h>

using namespace capture_test;

namespace {

const std::wstring kRecycled = L"C:\\$RECYCLE.BIN\\S-1-5-21-7\\$R0AB12C";

// Every record gets an identity of its own, as the service reads it when it holds an object.
void IdentifyAll(Rig& rig)
{
    // Counts from 1 in table order, so a table with a single record gets index 1. The numbers must
    // differ because the located map is keyed by them alone.
    std::uint64_t n = 0;
    for (auto& [key, r] : rig.held) {
        r.Identity = restore::FileIdentity{true, 7, ++n};
    }
}

// The directory `from` really went to `to`: looked up by identity, every object under it is
// found below `to` (queued deletions too).
void MoveDir(Rig& rig, const std::wstring& from, const std::wstring& to,
             const restore::CleanupList* cleanup = nullptr)
{
    // Comparing one character more than the length of `from` takes in the backslash, so
    // C:\Users\A\Older is not taken for something under C:\Users\A\Old. The rest of the path keeps
    // its backslash: C:\Users\A\Old\S\KZT{Y} becomes `to` + \S\KZT{Y}. An object without a known
    // identity is skipped, as it could not be looked up.
    const auto follow = [&](const restore::FileIdentity& id, const std::wstring& path) {
        if (id.Known && path.compare(0, from.size() + 1, from + L"\\") == 0) {
            rig.files.located[id.FileIndex] = to + path.substr(from.size());
        }
    };
    for (const auto& [key, r] : rig.held) {
        // The held path, since that is the name the object has on disk while it is held.
        follow(r.Identity, r.HeldPath);
    }
    if (cleanup != nullptr) {
        for (const restore::CleanupEntry& e : *cleanup) {
            // Queued entries carry an identity of their own and may outlive their record, so they
            // are followed separately.
            follow(e.Identity, e.Path);
        }
    }
}

// C:\Users\A\Old holds two held files (one in a subdirectory), a released one, and has a
// sibling C:\Users\A\Older and a namesake on drive D.
void Populate(Rig& rig)
{
    HeldFileRecord x = Record(L"C:\\Users\\A\\Old\\x.txt", L"C:\\Users\\A\\Old\\KZT{X}");
    // This expiry and the Info3 below are set to values of their own, so that a record built anew
    // instead of moved would show.
    x.ExpiryTime = kNow + 111;
    x.Info3 = 77;
    rig.Add(x);
    rig.Add(Record(L"C:\\Users\\A\\Old\\S\\y.doc", L"C:\\Users\\A\\Old\\S\\KZT{Y}"));
    rig.Add(Record(L"C:\\Users\\A\\Old\\r.txt", L"C:\\Users\\A\\Old\\KZT{R}", RecordState::Released));
    rig.Add(Record(L"C:\\Users\\A\\Older\\z.txt", L"C:\\Users\\A\\Older\\KZT{Z}"));
    rig.Add(Record(L"D:\\Users\\A\\Old\\d.txt", L"D:\\Users\\A\\Old\\KZT{D}", RecordState::Held, kVolD));
    // Has to come after the last Add: a record added later would have no identity and could not be
    // followed.
    IdentifyAll(rig);
}

const HeldFileRecord* Find(Rig& rig, const std::wstring& heldPath, const std::wstring& volume = kVolC)
{
    // Builds the table key by dropping the two characters of the drive: C:\Users\A becomes the
    // volume name followed by \Users\A. The path must therefore start with a drive letter and
    // colon. The pointer returned goes into the table and should not be kept across a rename.
    auto it = rig.held.find(volume + heldPath.substr(2));
    return it == rig.held.end() ? nullptr : &it->second;
}

TEST(RenameTest, ReplyComesFirstAndAFileRenameChangesNothing)
{
    Rig rig;
    Populate(rig);
    rig.Send(Note(NotificationType::CandidateNotice, L"\\Users\\A\\Old\\c.txt"));
    // A full copy, since the table itself may be changed by the notice.
    const HeldFileTable before = rig.held;
    const std::size_t candidatesBefore = rig.candidates.size();

    DriverNotification n = RenameNote(L"C:\\Users\\A\\New", L"\\Users\\A\\Old", false);
    rig.Send(n);

    // One for the candidate announcement and one for the rename.
    ASSERT_EQ(rig.platform.replies.size(), 2u);
    EXPECT_EQ(rig.LastReply().reply.MessageId, n.MessageId);
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u);
    EXPECT_EQ(rig.LastReply().length, 104u);
    EXPECT_EQ(rig.held.size(), before.size());
    for (const auto& [key, r] : before) {
        ASSERT_EQ(rig.held.count(key), 1u);
        EXPECT_EQ(rig.held.at(key).FormerPath, r.FormerPath);
    }
    EXPECT_EQ(rig.candidates.size(), candidatesBefore);
    // A file rename does not even create the list, whereas a directory rename leaves one behind
    // that may have no pairs in it.
    EXPECT_EQ(rig.ctx.PendingMoves, nullptr);
}

TEST(RenameTest, RecordsFollowARenamedDirectoryKeepingStateAndExpiry)
{
    Rig rig;
    Populate(rig);
    // Before the notice, while the records still have their old paths: MoveDir picks the objects
    // by those paths, and the handler looks them up while it handles the notice.
    MoveDir(rig, L"C:\\Users\\A\\Old", L"C:\\Users\\A\\New");
    rig.Send(RenameNote(L"C:\\Users\\A\\New", L"\\Users\\A\\Old", true));

    const HeldFileRecord* x = Find(rig, L"C:\\Users\\A\\New\\KZT{X}");
    ASSERT_NE(x, nullptr);
    // The former path moves along too, so a restored file goes into the renamed directory and not
    // back to a folder that no longer exists.
    EXPECT_EQ(x->FormerPath, L"C:\\Users\\A\\New\\x.txt");
    EXPECT_EQ(x->HeldPath, L"C:\\Users\\A\\New\\KZT{X}");
    EXPECT_EQ(x->State, RecordState::Held);
    EXPECT_EQ(x->ExpiryTime, kNow + 111);
    EXPECT_EQ(x->Info3, 77u);
    ASSERT_NE(Find(rig, L"C:\\Users\\A\\New\\S\\KZT{Y}"), nullptr);
    EXPECT_EQ(Find(rig, L"C:\\Users\\A\\New\\S\\KZT{Y}")->FormerPath, L"C:\\Users\\A\\New\\S\\y.doc");
    ASSERT_NE(Find(rig, L"C:\\Users\\A\\New\\KZT{R}"), nullptr);
    EXPECT_EQ(Find(rig, L"C:\\Users\\A\\New\\KZT{R}")->State, RecordState::Released);

    EXPECT_EQ(Find(rig, L"C:\\Users\\A\\Old\\KZT{X}"), nullptr);
    EXPECT_NE(Find(rig, L"C:\\Users\\A\\Older\\KZT{Z}"), nullptr) << "a sibling with a longer name stays";
    EXPECT_NE(Find(rig, L"D:\\Users\\A\\Old\\KZT{D}", kVolD), nullptr) << "another volume stays";
    // As many as before, so no record was lost or left behind as a second copy under its old key.
    EXPECT_EQ(rig.held.size(), 5u);

    EXPECT_EQ(rig.Query(L"\\Users\\A\\Old\\KZT{X}"), 0u);
    EXPECT_EQ(rig.Query(L"\\Users\\A\\New\\KZT{X}"), 1u);
    // The files moved together with their directory; only the records need changing.
    EXPECT_TRUE(rig.files.renames.empty());
}

TEST(RenameTest, QueuedDeletionsFollowTheRenamedDirectoryWithTheirRecords)
{
    Rig rig;
    Populate(rig);
    restore::CleanupList cleanup;
    rig.ctx.Cleanup = &cleanup;
    // x.txt is released (queued under its release name); the held copy on D too.
    restore::ReleaseRecord(rig.held, cleanup, rig.held.at(kVolC + std::wstring(L"\\Users\\A\\Old\\KZT{X}")),
                           restore::ReleaseCaller::UiSelected, rig.files);
    restore::ReleaseRecord(rig.held, cleanup, rig.held.at(kVolD + std::wstring(L"\\Users\\A\\Old\\KZT{D}")),
                           restore::ReleaseCaller::UiSelected, rig.files);
    ASSERT_EQ(cleanup.size(), 2u);
    ASSERT_EQ(cleanup[0].Path, L"C:\\Users\\A\\Old\\x.txt_KZT{X}");
    // Without its identity the entry could not be followed after the rename.
    ASSERT_TRUE(cleanup[0].Identity.Known);

    MoveDir(rig, L"C:\\Users\\A\\Old", L"C:\\Users\\A\\New", &cleanup);
    rig.Send(RenameNote(L"C:\\Users\\A\\New", L"\\Users\\A\\Old", true));

    EXPECT_EQ(cleanup[0].Path, L"C:\\Users\\A\\New\\x.txt_KZT{X}");
    EXPECT_EQ(cleanup[1].Path, L"D:\\Users\\A\\Old\\d.txt_KZT{D}") << "another volume stays";
    // Into a recycle bin, the released copy is followed there too.
    MoveDir(rig, L"C:\\Users\\A\\New", kRecycled, &cleanup);
    // The entry already has its path under New from the first rename, so the second move starts
    // from there.
    rig.Send(RenameNote(kRecycled, L"\\Users\\A\\New", true));
    EXPECT_EQ(cleanup[0].Path, kRecycled + L"\\x.txt_KZT{X}");
}

// The new name in a notice is the renaming program's: through a drive letter of its own it can
// name any folder. The records and queued deletions go where their objects really went, and a
// folder the notice names is never where anything is done.
TEST(RenameTest, TheNoticesNewNameIsNeverWhereRecordsOrDeletionsGo)
{
    Rig rig;
    Populate(rig);
    restore::CleanupList cleanup;
    rig.ctx.Cleanup = &cleanup;
    restore::ReleaseRecord(rig.held, cleanup, rig.held.at(kVolC + std::wstring(L"\\Users\\A\\Old\\KZT{X}")),
                           restore::ReleaseCaller::UiSelected, rig.files);
    ASSERT_EQ(cleanup.size(), 1u);
    // y.doc's identity was never read: it cannot be followed and stays where it was.
    rig.held.at(kVolC + std::wstring(L"\\Users\\A\\Old\\S\\KZT{Y}")).Identity = restore::FileIdentity{};
    // The objects really go to Moved, while the notice below claims C:\ProgramData\Vendor.
    MoveDir(rig, L"C:\\Users\\A\\Old", L"C:\\Users\\A\\Moved", &cleanup);

    rig.Send(RenameNote(L"C:\\ProgramData\\Vendor", L"\\Users\\A\\Old", true));

    EXPECT_EQ(cleanup[0].Path, L"C:\\Users\\A\\Moved\\x.txt_KZT{X}");
    EXPECT_NE(Find(rig, L"C:\\Users\\A\\Moved\\KZT{R}"), nullptr);
    // Without an identity there is no proof of where y.doc went, so its record keeps the old key
    // and is not moved on the word of the notice.
    EXPECT_NE(Find(rig, L"C:\\Users\\A\\Old\\S\\KZT{Y}"), nullptr);
    for (const auto& [key, r] : rig.held) {
        EXPECT_EQ(r.FormerPath.str().find(L"ProgramData"), std::wstring::npos) << r.FormerPath.str();
        EXPECT_EQ(r.HeldPath.str().find(L"ProgramData"), std::wstring::npos) << r.HeldPath.str();
    }
    // A query for the claimed folder must not answer that a held copy is there.
    EXPECT_EQ(rig.Query(L"\\ProgramData\\Vendor\\KZT{R}"), 0u);
    EXPECT_EQ(rig.Query(L"\\Users\\A\\Moved\\KZT{R}"), 1u);
}

TEST(RenameTest, CandidatesAtAndUnderTheOldDirectoryAreForgotten)
{
    Rig rig;
    for (const wchar_t* path :
         {L"\\Users\\A\\Old", L"\\Users\\A\\Old\\c.txt", L"\\Users\\A\\Older\\o.txt", L"\\Users\\A\\Older"}) {
        rig.Send(Note(NotificationType::CandidateNotice, path));
    }
    rig.Send(Note(NotificationType::CandidateNotice, L"\\Users\\A\\Old\\d.txt", false, kCmdPid, kVolD));
    rig.Send(RenameNote(L"C:\\Users\\A\\New", L"\\Users\\A\\Old", true));

    // The directory's own entry goes as well as those below it. Older shares the first characters
    // and stays, and so does the same path on volume D.
    EXPECT_EQ(rig.Candidate(L"C:\\Users\\A\\Old"), nullptr);
    EXPECT_EQ(rig.Candidate(L"C:\\Users\\A\\Old\\c.txt"), nullptr);
    EXPECT_NE(rig.Candidate(L"C:\\Users\\A\\Older"), nullptr);
    EXPECT_NE(rig.Candidate(L"C:\\Users\\A\\Older\\o.txt"), nullptr);
    EXPECT_NE(rig.Candidate(L"D:\\Users\\A\\Old\\d.txt", kVolD), nullptr);

    // The sibling's file is still announced, so its deletion is held.
    rig.Send(Note(NotificationType::DeleteRequest, L"\\Users\\A\\Older\\o.txt"));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u);
}

struct IgnoredCase {
    const char* name;
    std::wstring firstPath;  // with the "\??\" prefix
    std::wstring secondPath;
    // True when the record is still under its old key after the notice.
    bool ignored;
};

class IgnoredRenameTest : public ::testing::TestWithParam<IgnoredCase> {};

// The case counts here, unlike in the checks on announcements and deletions: a rename out of
// \$RECYCLE.BIN is ignored, while one out of \$Recycle.Bin is followed like any other. The
// shredder folder is looked for in both the new and the old path.
TEST_P(IgnoredRenameTest, ExactCaseTestsOnThePathsAsReceived)
{
    const IgnoredCase& c = GetParam();
    Rig rig;
    rig.Add(Record(c.secondPath.size() > 0 ? L"C:" + c.secondPath + L"\\x.txt" : L"C:\\x.txt",
                   L"C:" + c.secondPath + L"\\KZT{X}"));
    IdentifyAll(rig);
    // The only record got index 1 from IdentifyAll. If the rename is acted on, the record moves to
    // this path and the lookup under the old key finds nothing.
    rig.files.located[1] = L"C:\\A\\Moved\\KZT{X}";
    DriverNotification n = RenameNote(L"", c.secondPath, true);
    n.Path = c.firstPath;
    rig.Send(n);
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u);
    EXPECT_EQ(Find(rig, L"C:" + c.secondPath + L"\\KZT{X}") != nullptr, c.ignored);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, IgnoredRenameTest, ::testing::Values(
    IgnoredCase{"shredderInNewPath", L"\\??\\C:\\T\\Shredded{6B2E9D14-0C73-4F8A-B5D2-91E3A7C4F068}\\Q", L"\\A\\Old", true},
    IgnoredCase{"shredderInOldPath", L"\\??\\C:\\A\\New", L"\\T\\Shredded{6B2E9D14-0C73-4F8A-B5D2-91E3A7C4F068}\\Q", true},
    IgnoredCase{"shredderOtherCase", L"\\??\\C:\\T\\SHREDDED{6B2E9D14-0C73-4F8A-B5D2-91E3A7C4F068}\\Q", L"\\A\\Old", false},
    IgnoredCase{"outOfRecycleBin", L"\\??\\C:\\A\\Back", L"\\$RECYCLE.BIN\\S-1\\$R1", true},
    IgnoredCase{"outOfRecycleBinOtherCase", L"\\??\\C:\\A\\Back", L"\\$Recycle.Bin\\S-1\\$R1", false},
    IgnoredCase{"emptyOldPath", L"\\??\\C:\\A\\New", L"", true},
    // The new name plays no part: the records are found again where they went.
    IgnoredCase{"truncatedNewPath", L"\\??", L"\\A\\Old", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---- into the recycle bin --------------------------------------------------------------------

struct RecycleCase {
    const char* name;
    std::wstring newPath;
};

class RecycleTest : public ::testing::TestWithParam<RecycleCase> {};

// Two stages: the rename ends the records and keeps pairs of names, and the worker started by a
// later let-go deletion does the renaming. For a bin as the destination the case does not matter,
// as the lower-case row shows.
TEST_P(RecycleTest, HeldCopiesGetTheirNamesBackAfterTheNextLetGoDeletion)
{
    const std::wstring bin = GetParam().newPath;
    Rig rig;
    Populate(rig);
    MoveDir(rig, L"C:\\Users\\A\\Old", bin);
    rig.Send(RenameNote(bin, L"\\Users\\A\\Old", true));

    // The records under the directory ended; nothing is renamed yet.
    EXPECT_EQ(rig.held.size(), 2u);
    EXPECT_TRUE(rig.files.renames.empty());
    ASSERT_NE(rig.ctx.PendingMoves, nullptr);
    // clang-format off
    const std::vector<restore::PendingMove> expected = {
        {bin + L"\\r.txt",    bin + L"\\KZT{R}"},
        {bin + L"\\x.txt",    bin + L"\\KZT{X}"},
        {bin + L"\\S\\y.doc", bin + L"\\S\\KZT{Y}"},
    };
    // clang-format on
    ASSERT_EQ(rig.ctx.PendingMoves->size(), expected.size());
    // The order counts: the pairs follow the table's keys, so KZT{R} comes before KZT{X}, and both
    // before S\KZT{Y}. The released r.txt is among them, not just the held files.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*rig.ctx.PendingMoves)[i].Target, expected[i].Target);
        EXPECT_EQ((*rig.ctx.PendingMoves)[i].Source, expected[i].Source);
    }

    // A held deletion does not start the moves; a let-go deletion does.
    rig.Send(Note(NotificationType::CandidateNotice, L"\\T\\h.txt"));
    rig.Send(Note(NotificationType::DeleteRequest, L"\\T\\h.txt"));
    EXPECT_TRUE(rig.platform.workers.empty());
    rig.Send(Note(NotificationType::DeleteRequest, L"\\T\\gone.txt"));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 1u);
    // Taken out of the context when handed to the worker, so the next let-go deletion cannot start
    // the same moves again.
    EXPECT_EQ(rig.ctx.PendingMoves, nullptr);
    ASSERT_EQ(rig.platform.workers.size(), 1u);
    rig.RunWorkers();
    EXPECT_EQ(rig.workerSleeps, std::vector<std::uint32_t>{10});
    std::vector<RenameCall> moved;
    for (const auto& m : expected) {
        moved.push_back({m.Source, m.Target});
    }
    // Each pair is renamed once, from its held name to its target, in the order of the list.
    EXPECT_EQ(rig.files.renames, moved);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bins, RecycleTest, ::testing::Values(
    RecycleCase{"recycleBin", kRecycled},
    RecycleCase{"recycleBinLowerCase", L"C:\\$recycle.bin\\S-1-5-21-7\\$R0AB12C"},
    RecycleCase{"recycler", L"C:\\RECYCLER\\S-1-5-21-7\\Dc3"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(RecycleTest, TakenTargetNameIsMadeUnique)
{
    Rig rig;
    rig.Add(Record(L"C:\\Users\\A\\Old\\x.txt", L"C:\\Users\\A\\Old\\KZT{X}"));
    rig.Add(Record(L"C:\\Users\\A\\Old\\Photos", L"C:\\Users\\A\\Old\\KZT{P}"));
    // Both x.txt and x.txt.txt are taken, so the extension is appended twice: x.txt, then
    // x.txt.txt, then the free x.txt.txt.txt. Photos has no extension to repeat and gets _KZR
    // instead.
    rig.files.existing = {kRecycled + L"\\x.txt", kRecycled + L"\\x.txt.txt", kRecycled + L"\\Photos"};
    IdentifyAll(rig);
    MoveDir(rig, L"C:\\Users\\A\\Old", kRecycled);
    rig.Send(RenameNote(kRecycled, L"\\Users\\A\\Old", true));
    ASSERT_NE(rig.ctx.PendingMoves, nullptr);
    ASSERT_EQ(rig.ctx.PendingMoves->size(), 2u);
    // Photos comes first because KZT{P} sorts before KZT{X}.
    EXPECT_EQ((*rig.ctx.PendingMoves)[0].Target, kRecycled + L"\\Photos_KZR");
    EXPECT_EQ((*rig.ctx.PendingMoves)[1].Target, kRecycled + L"\\x.txt.txt.txt");
}

TEST(RecycleTest, PairsWaitingForAWorkerSurviveTheNextDirectoryRename)
{
    Rig rig;
    rig.Add(Record(L"C:\\P\\x.txt", L"C:\\P\\KZT{X}"));
    rig.Add(Record(L"C:\\Q\\y.txt", L"C:\\Q\\KZT{Y}"));
    rig.Add(Record(L"C:\\R\\z.txt", L"C:\\R\\KZT{Z}"));
    IdentifyAll(rig);
    // All three moves can be set up in advance, since each touches the identity of a different
    // record.
    MoveDir(rig, L"C:\\P", L"C:\\$RECYCLE.BIN\\S-1\\$R1");
    MoveDir(rig, L"C:\\R", L"C:\\Elsewhere");
    MoveDir(rig, L"C:\\Q", L"C:\\$RECYCLE.BIN\\S-1\\$R2");
    rig.Send(RenameNote(L"C:\\$RECYCLE.BIN\\S-1\\$R1", L"\\P", true));
    // Adds no pairs itself and must not replace the list that still has the pair from \P.
    rig.Send(RenameNote(L"C:\\Elsewhere", L"\\R", true));  // a plain rename in between
    rig.Send(RenameNote(L"C:\\$RECYCLE.BIN\\S-1\\$R2", L"\\Q", true));

    // A single let-go deletion is enough for the pairs of both recycled directories.
    rig.Send(Note(NotificationType::DeleteRequest, L"\\T\\gone.txt"));
    rig.RunWorkers();
    EXPECT_EQ(rig.files.renames,
              (std::vector<RenameCall>{
                  {L"C:\\$RECYCLE.BIN\\S-1\\$R1\\KZT{X}", L"C:\\$RECYCLE.BIN\\S-1\\$R1\\x.txt"},
                  {L"C:\\$RECYCLE.BIN\\S-1\\$R2\\KZT{Y}", L"C:\\$RECYCLE.BIN\\S-1\\$R2\\y.txt"}}));
    EXPECT_NE(Find(rig, L"C:\\Elsewhere\\KZT{Z}"), nullptr);
}

TEST(RecycleTest, ListWithoutPairsIsDiscardedWithoutAWorker)
{
    Rig rig;
    Populate(rig);
    // No MoveDir was called, so none of the objects can be located and no pair arises. The list
    // exists all the same, so a non-null PendingMoves does not mean there is work for a worker.
    rig.Send(RenameNote(L"C:\\Users\\A\\New", L"\\Users\\A\\Old", true));
    ASSERT_NE(rig.ctx.PendingMoves, nullptr);
    rig.Send(Note(NotificationType::DeleteRequest, L"\\T\\gone.txt"));
    EXPECT_EQ(rig.ctx.PendingMoves, nullptr);
    EXPECT_TRUE(rig.platform.workers.empty());
}

}  // namespace
