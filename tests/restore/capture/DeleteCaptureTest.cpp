/*
 * Drives the delete-capture logic through a test rig: notifications go in with rig.Send, and the
 * replies, the candidate and held tables and the recorded file calls are examined afterwards.
 * Deletions are mostly tested as a sequence, since a CandidateNotice puts a path into the
 * candidate table and the later DeleteRequest is decided from it. A held object leaves a record in
 * rig.held, from which a HeldQuery is answered. Holding a directory also ends the held records
 * inside it, in one case with a worker that stays queued until the test runs it.
 */
#include "CaptureFakes.h"
#include "CaptureRules.h"

#include <gtest/gtest.h>

using namespace capture_test;

namespace {

// ---- who and where: the captured processes and the excluded paths ---------------------------

struct GateCase {
    const char* name;
    std::uint32_t pid;
    // Path on the volume, without a drive; the test puts "C:" in front to look up the candidate.
    std::wstring path;
    NotificationType type;
    // For announcements 0 means taken in and 1 means ignored because of the process or the path.
    std::uint32_t verdict;
    // In the NotHoldableNotice rows this tells whether the existing entry got its mark, not
    // whether an entry was added.
    bool candidateAdded;
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, AnnouncementAnsweredAndNotedOnlyForCapturedProcessesAndPaths)
{
    const GateCase& c = GetParam();
    Rig rig;
    // A NotHoldableNotice marks an entry that exists, so a captured process announces the path
    // first. That reply is cleared because the test expects exactly one reply, the one to the
    // notice under test.
    if (c.type == NotificationType::NotHoldableNotice) {
        rig.Send(Note(NotificationType::CandidateNotice, c.path, false, kCmdPid));
        rig.platform.replies.clear();
    }
    DriverNotification n = Note(c.type, c.path, false, c.pid);
    rig.Send(n);

    ASSERT_EQ(rig.platform.replies.size(), 1u);
    const SentReply& r = rig.LastReply();
    EXPECT_EQ(r.reply.MessageId, n.MessageId);
    EXPECT_EQ(r.reply.Verdict, c.verdict);
    EXPECT_EQ(r.length, 104u);
    EXPECT_EQ(ReplyName(r), L"") << "announcements never carry a hold name";
    if (c.type == NotificationType::CandidateNotice) {
        EXPECT_EQ(rig.Candidate(L"C:" + c.path) != nullptr, c.candidateAdded);
    } else {
        // The mark was only made when the notice was taken in.
        ASSERT_NE(rig.Candidate(L"C:" + c.path), nullptr);
        // In "notHoldableOther" the entry comes from the setup by cmd, while the notice comes from
        // an uncaptured process: the verdict is 1 and the entry stays with NotHoldable 0.
        EXPECT_EQ(rig.Candidate(L"C:" + c.path)->NotHoldable, c.candidateAdded ? 1u : 0u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GateTest, ::testing::Values(
    GateCase{"cmd",              kCmdPid,           L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 0, true},
    GateCase{"explorer",         kExplorerPid,      L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 0, true},
    GateCase{"dllhost",          kDllhostPid,       L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 0, true},
    GateCase{"ExplorerUpper",    kUpperExplorerPid, L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 1, false},
    GateCase{"otherProcess",     kOtherPid,         L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 1, false},
    GateCase{"processGone",      kGonePid,          L"\\Users\\A\\x.txt", NotificationType::CandidateNotice, 1, false},
    GateCase{"recycleMixedCase", kCmdPid, L"\\$Recycle.Bin\\S-1-5\\x.txt",       NotificationType::CandidateNotice, 1, false},
    GateCase{"recyclerLower",    kCmdPid, L"\\recycler\\S-1-5\\x.txt",           NotificationType::CandidateNotice, 1, false},
    GateCase{"backup",           kCmdPid, L"\\_Backup\\x.txt",                   NotificationType::CandidateNotice, 1, false},
    GateCase{"shredderInside",   kCmdPid, L"\\T\\shredded{6b2e9d14-0c73-4f8a-b5d2-91e3a7c4f068}\\x", NotificationType::CandidateNotice, 1, false},
    GateCase{"recycleNotAtStart",kCmdPid, L"\\Users\\$Recycle.Bin\\x.txt",       NotificationType::CandidateNotice, 0, true},
    GateCase{"notHoldableMarks", kCmdPid,           L"\\Users\\A\\x.txt", NotificationType::NotHoldableNotice, 0, true},
    GateCase{"notHoldableOther", kUpperExplorerPid, L"\\Users\\A\\x.txt", NotificationType::NotHoldableNotice, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(GateTest, DeleteByUncapturedProcessIsLetGoWithoutTouchingTheTables)
{
    Rig rig;
    rig.Send(Note(NotificationType::CandidateNotice, L"\\Users\\A\\x.txt"));
    // The path is announced and would be held for a captured process, so the verdict 1 can only
    // come from the process that asks.
    rig.Send(Note(NotificationType::DeleteRequest, L"\\Users\\A\\x.txt", false, kUpperExplorerPid));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 1u);
    EXPECT_TRUE(rig.held.empty());
    EXPECT_NE(rig.Candidate(L"C:\\Users\\A\\x.txt"), nullptr) << "the candidate stays for a captured delete";
}

// ---- DeleteRequest decisions -----------------------------------------------------------------

struct Step {
    NotificationType type;
    std::wstring path;
    bool directory;
};

struct DecisionCase {
    const char* name;
    // Sent in this order before the request; the order matters, as a mark may be made before the
    // directory itself is announced.
    std::vector<Step> before;
    Step request;
    // True expects verdict 0, a hold name in the reply and one record; false expects verdict 1, an
    // empty name and no record.
    bool held;
};

class DecisionTest : public ::testing::TestWithParam<DecisionCase> {};

// The cases show two rules. An announced file is held even when it is marked not holdable, while a
// directory has to be announced and unmarked. A mark can come from below: in
// "directoryAfterInnerFileDeletedForGood" the unannounced deletion of \A\B\x.txt marks C:\A\B, the
// later announcement of \A\B leaves that mark, and the directory is let go.
TEST_P(DecisionTest, HoldsOrLetsGo)
{
    const DecisionCase& c = GetParam();
    Rig rig;
    for (const Step& s : c.before) {
        rig.Send(Note(s.type, s.path, s.directory));
    }
    DriverNotification n = Note(NotificationType::DeleteRequest, c.request.path, c.request.directory);
    rig.Send(n);

    const SentReply& r = rig.LastReply();
    EXPECT_EQ(r.reply.MessageId, n.MessageId);
    EXPECT_EQ(r.length, 104u);
    EXPECT_EQ(r.reply.Verdict, c.held ? 0u : 1u);
    // Each case has a fresh rig and holds at most one object, so the name is the first one handed
    // out.
    EXPECT_EQ(ReplyName(r), c.held ? HoldName(1) : L"");
    EXPECT_EQ(rig.held.size(), c.held ? 1u : 0u);
    // Either way the request's own candidate is gone.
    EXPECT_EQ(rig.Candidate(L"C:" + c.request.path), nullptr);
}

const NotificationType kAnnounce = NotificationType::CandidateNotice;
const NotificationType kNotHoldable = NotificationType::NotHoldableNotice;
const NotificationType kDelete = NotificationType::DeleteRequest;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DecisionTest, ::testing::Values(
    DecisionCase{"announcedFile", {{kAnnounce, L"\\A\\x.txt", false}}, {kDelete, L"\\A\\x.txt", false}, true},
    DecisionCase{"announcedFileMarkedNotHoldable",
                 {{kAnnounce, L"\\A\\x.txt", false}, {kNotHoldable, L"\\A\\x.txt", false}},
                 {kDelete, L"\\A\\x.txt", false}, true},
    DecisionCase{"unannouncedFile", {{kAnnounce, L"\\B\\y.txt", false}}, {kDelete, L"\\A\\x.txt", false}, false},
    DecisionCase{"announcedDirectory", {{kAnnounce, L"\\A", true}}, {kDelete, L"\\A", true}, true},
    DecisionCase{"announcedDirectoryMarked", {{kAnnounce, L"\\A", true}, {kNotHoldable, L"\\A", true}},
                 {kDelete, L"\\A", true}, false},
    DecisionCase{"directoryMarkedByInnerNotice",
                 {{kAnnounce, L"\\A\\B\\x.txt", false}, {kNotHoldable, L"\\A\\B\\x.txt", false},
                  {kAnnounce, L"\\A\\B", true}},
                 {kDelete, L"\\A\\B", true}, false},
    DecisionCase{"directoryAfterInnerFileDeletedForGood",
                 {{kDelete, L"\\A\\B\\x.txt", false}, {kAnnounce, L"\\A\\B", true}},
                 {kDelete, L"\\A\\B", true}, false},
    DecisionCase{"unannouncedDirectory", {{kAnnounce, L"\\B", true}}, {kDelete, L"\\A", true}, false},
    DecisionCase{"directoryWithEmptyTable", {}, {kDelete, L"\\A", true}, false},
    DecisionCase{"pathWithoutLeadingSlash", {{kAnnounce, L"\\A\\x.txt", false}}, {kDelete, L"A\\x.txt", false}, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(DecisionTest, UnannouncedFileMarksEveryAncestorButTheDriveRoot)
{
    Rig rig;
    rig.Send(Note(kAnnounce, L"\\A", true));  // present already: keeps its 0
    // Never announced, so the file is lost for good. No directory above it can then be held as a
    // complete copy, which is why the ancestors get marks: C:\A\B\C and C:\A\B are added here, and
    // C:\A exists already.
    rig.Send(Note(kDelete, L"\\A\\B\\C\\x.txt"));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 1u);

    ASSERT_NE(rig.Candidate(L"C:\\A\\B\\C"), nullptr);
    EXPECT_EQ(rig.Candidate(L"C:\\A\\B\\C")->NotHoldable, 1u);
    EXPECT_EQ(rig.Candidate(L"C:\\A\\B\\C")->VolumeName, kVolC);
    ASSERT_NE(rig.Candidate(L"C:\\A\\B"), nullptr);
    EXPECT_EQ(rig.Candidate(L"C:\\A\\B")->NotHoldable, 1u);
    EXPECT_EQ(rig.Candidate(L"C:\\A")->NotHoldable, 0u);
    EXPECT_EQ(rig.candidates.size(), 3u) << "nothing for the drive root or the file";
    EXPECT_TRUE(rig.held.empty());

    // The decision on its own, as the handler makes it.
    EXPECT_EQ(restore::FileDecision(rig.ctx, Note(kDelete, L"\\Q\\R\\y.txt")), restore::kDecisionProceed);
    // Calling FileDecision directly also marks the ancestors, so marking is part of the decision
    // and not a later step of the handler.
    EXPECT_EQ(rig.Candidate(L"C:\\Q\\R")->NotHoldable, 1u);
    rig.Send(Note(kAnnounce, L"\\Q\\R\\y.txt"));
    // The same path is now announced: the mark on its parent C:\Q\R does not keep a file from
    // being held.
    EXPECT_EQ(restore::FileDecision(rig.ctx, Note(kDelete, L"\\Q\\R\\y.txt")), restore::kDecisionHold);

    // A later announcement does not clear the mark.
    rig.Send(Note(kAnnounce, L"\\A\\B", true));
    // The entry was made by the deletion above, not by an announcement. Were it reset to 0 here,
    // the directory would be held although a file from it is gone.
    EXPECT_EQ(rig.Candidate(L"C:\\A\\B")->NotHoldable, 1u);
    rig.Send(Note(kDelete, L"\\A\\B", true));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 1u);
}

TEST(DecisionTest, NotHoldableNoticeWithoutEntryChangesNothing)
{
    Rig rig;
    rig.Send(Note(kNotHoldable, L"\\A\\B\\x.txt"));
    // The verdict tells that the process and path were accepted, not that an entry was found to
    // mark.
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u);
    EXPECT_TRUE(rig.candidates.empty());
}

TEST(DecisionTest, NotHoldableNoticeMarksTheEntryAndItsAncestorsOnItsVolume)
{
    Rig rig;
    rig.Send(Note(kAnnounce, L"\\A\\B\\x.txt", false, kCmdPid, kVolD));
    rig.Send(Note(kNotHoldable, L"\\A\\B\\x.txt", false, kCmdPid, kVolD));
    // Only the file was announced, so the entries for D:\A\B and D:\A come from the notice itself.
    ASSERT_NE(rig.Candidate(L"D:\\A\\B", kVolD), nullptr);
    EXPECT_EQ(rig.Candidate(L"D:\\A\\B", kVolD)->NotHoldable, 1u);
    EXPECT_EQ(rig.Candidate(L"D:\\A", kVolD)->VolumeName, kVolD);
    EXPECT_EQ(rig.Candidate(L"D:\\A\\B\\x.txt", kVolD)->NotHoldable, 1u);
}

// ---- what a held object leaves behind --------------------------------------------------------

TEST(RecordHeldTest, FileRecordCarriesEverythingTheDriverSent)
{
    Rig rig;
    // Minutes, while the expiry is in seconds: 7 gives kNow + 420 below.
    rig.holdMinutes = 7;
    rig.Send(Note(kAnnounce, L"\\Users\\A\\report.doc"));
    DriverNotification n = Note(kDelete, L"\\Users\\A\\report.doc");
    n.Size = 98765;
    n.Info1 = 1;
    n.Info2 = 2;
    n.Info3 = 3;
    // All 64 bits set, so a narrower type on the way into the record would show.
    n.Info4 = 0xFFFFFFFFFFFFFFFFull;
    rig.Send(n);

    ASSERT_EQ(rig.held.size(), 1u);
    const auto& [key, r] = *rig.held.begin();
    // The key is the volume name followed by the held path without its drive letter; HeldPath in
    // the record keeps the "C:".
    EXPECT_EQ(key, kVolC + L"\\Users\\A\\" + HoldName(1));
    EXPECT_EQ(r.State, RecordState::Held);
    EXPECT_EQ(r.FormerPath, L"C:\\Users\\A\\report.doc");
    EXPECT_EQ(r.HeldPath, L"C:\\Users\\A\\" + HoldName(1));
    EXPECT_EQ(r.VolumeName, kVolC);
    EXPECT_EQ(r.ExpiryTime, kNow + 7 * 60);
    EXPECT_EQ(r.Size, 98765);
    EXPECT_EQ(r.Info1, 1u);
    EXPECT_EQ(r.Info4, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(rig.candidates.empty());
    EXPECT_EQ(rig.files.notified, std::vector<std::wstring>{r.HeldPath});
    EXPECT_TRUE(rig.files.renames.empty()) << "a file is renamed by the driver, not here";
    // A second CandidateNotice+DeleteRequest of the same path gets a record of its own.
    rig.Send(Note(kAnnounce, L"\\Users\\A\\report.doc"));
    rig.Send(Note(kDelete, L"\\Users\\A\\report.doc"));
    // The key contains the hold name, which is new for each held object, so equal former paths do
    // not overwrite each other.
    EXPECT_EQ(rig.held.size(), 2u);
}

TEST(RecordHeldTest, IdentityIsReadFromTheObjectBeforeTheReply)
{
    Rig rig;
    // Entered under the former path, because that is the name the lookup is expected to use, not
    // the hold name.
    rig.files.identities[L"C:\\Users\\A\\report.doc"] = restore::FileIdentity{true, 9, 4242};
    rig.Send(Note(kAnnounce, L"\\Users\\A\\report.doc"));
    const std::size_t repliesBefore = rig.platform.replies.size();
    rig.Send(Note(kDelete, L"\\Users\\A\\report.doc"));
    ASSERT_EQ(rig.platform.replies.size(), repliesBefore + 1);
    EXPECT_EQ(rig.files.identified, std::vector<std::wstring>{L"C:\\Users\\A\\report.doc"});
    ASSERT_EQ(rig.held.size(), 1u);
    EXPECT_EQ(rig.held.begin()->second.Identity, (restore::FileIdentity{true, 9, 4242}));

    // Not readable: recorded all the same, its identity left for the maintenance to read.
    rig.Send(Note(kAnnounce, L"\\Users\\A\\other.doc"));
    rig.Send(Note(kDelete, L"\\Users\\A\\other.doc"));
    ASSERT_EQ(rig.held.size(), 2u);
    for (const auto& [key, r] : rig.held) {
        // other.doc has no scripted identity, so its record must exist with Known false; a failed
        // read does not stop the hold.
        EXPECT_EQ(r.Identity.Known, r.FormerPath == L"C:\\Users\\A\\report.doc");
    }
    // A deletion that is let go reads nothing.
    rig.Send(Note(kDelete, L"\\Users\\A\\unannounced.doc"));
    // Still the two lookups of the held files.
    EXPECT_EQ(rig.files.identified.size(), 2u);
}

// A volume mounted in a folder (C:\Mounts\Data): its objects are recorded under that folder and
// found again by the driver's paths on the volume.
TEST(RecordHeldTest, VolumeMountedInAFolderIsRecordedAndQueriedThroughTheFolder)
{
    Rig rig;
    rig.Send(Note(kAnnounce, L"\\Docs\\x.txt", false, kCmdPid, kVolM));
    rig.Send(Note(kDelete, L"\\Docs\\x.txt", false, kCmdPid, kVolM));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u) << "the announced file is found and held";
    ASSERT_EQ(rig.held.size(), 1u);
    const HeldFileRecord& r = rig.held.begin()->second;
    EXPECT_EQ(r.FormerPath, L"C:\\Mounts\\Data\\Docs\\x.txt");
    EXPECT_EQ(r.HeldPath, L"C:\\Mounts\\Data\\Docs\\" + HoldName(1));
    EXPECT_TRUE(rig.candidates.empty());
    // The query path has no mount folder in it, so the key must be built from the volume and the
    // path on it, although FormerPath and HeldPath go through C:\Mounts\Data.
    EXPECT_EQ(rig.Query(L"\\Docs\\" + HoldName(1), kVolM), 1u);
    // The same path on C: finds nothing, since the volume name is part of the key.
    EXPECT_EQ(rig.Query(L"\\Docs\\" + HoldName(1), kVolC), 0u);

    // An unannounced file marks its ancestors up to the mount folder's drive root, on that volume.
    rig.Send(Note(kDelete, L"\\Docs\\S\\y.txt", false, kCmdPid, kVolM));
    ASSERT_NE(rig.Candidate(L"C:\\Mounts\\Data\\Docs\\S", kVolM), nullptr);
    EXPECT_EQ(rig.Candidate(L"C:\\Mounts\\Data\\Docs\\S", kVolM)->NotHoldable, 1u);
    // ... so that directory is let go.
    rig.Send(Note(kAnnounce, L"\\Docs\\S", true, kCmdPid, kVolM));
    // Announced, but the mark made by y.txt stays and decides.
    rig.Send(Note(kDelete, L"\\Docs\\S", true, kCmdPid, kVolM));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 1u);
}

TEST(RecordHeldTest, DirectoryRecordHasSizeMinusOne)
{
    Rig rig;
    rig.Send(Note(kAnnounce, L"\\A", true));
    rig.Send(Note(kDelete, L"\\A", true));
    ASSERT_EQ(rig.held.size(), 1u);
    // The size -1 sets a directory's record apart from a file's, even an empty one with size 0.
    EXPECT_EQ(rig.held.begin()->second.Size, -1);
    // C:\A lies directly in the root, so the hold name follows "C:\" with a single backslash.
    EXPECT_EQ(rig.held.begin()->second.HeldPath, L"C:\\" + HoldName(1));
}

// Directory C:\A held as C:\KZT{9}. Inner records: C:\A\x.txt (C:\A\KZT{1}) and
// C:\A\B\y.txt (C:\A\B\KZT{2}); a sibling C:\AB\z.txt, a released one inside C:\A, and one
// with the same path on another volume must stay.
struct TakeOverCase {
    const char* name;
    std::uint32_t firstError;  // result of the rename inside the held directory
    // The renames tried for x.txt, in order; a second entry is the fallback through the old
    // directory path C:\A.
    std::vector<RenameCall> expectedForX;
    // True when a worker is expected that renames the directory itself to its held name.
    bool retryWorker;
};

class TakeOverTest : public ::testing::TestWithParam<TakeOverCase> {};

// The result of the first rename picks the next step. With 0 the file has its name back, and with
// 32 nothing more is tried. With 5 a second rename goes through C:\A to x.txt_KZT{X}. With 3 the
// second rename goes through C:\A to the plain x.txt, and a worker is queued to rename the
// directory. In all four cases the record of x.txt ends.
TEST_P(TakeOverTest, InnerRecordsEndAndTheirFilesGetTheirNamesBack)
{
    const TakeOverCase& c = GetParam();
    Rig rig;
    const std::wstring dirHeld = L"C:\\" + HoldName(1);
    rig.Add(Record(L"C:\\A\\x.txt", L"C:\\A\\KZT{X}"));
    rig.Add(Record(L"C:\\A\\B\\y.txt", L"C:\\A\\B\\KZT{Y}"));
    rig.Add(Record(L"C:\\AB\\z.txt", L"C:\\AB\\KZT{Z}"));
    rig.Add(Record(L"C:\\A\\r.txt", L"C:\\A\\KZT{R}", RecordState::Released));
    // Results are scripted by source path, so only the first attempt for x.txt is affected; y.txt
    // gets its name back in one call.
    rig.files.scripted[dirHeld + L"\\KZT{X}"] = {c.firstError};

    rig.Send(Note(kAnnounce, L"\\A", true));
    rig.Send(Note(kDelete, L"\\A", true));
    EXPECT_EQ(rig.LastReply().reply.Verdict, 0u);

    std::vector<RenameCall> forX;
    std::vector<RenameCall> forY;
    // Anything not naming KZT{X} lands in forY, so a rename of the directory itself before the
    // worker runs would fail the comparison of forY.
    for (const RenameCall& call : rig.files.renames) {
        (call.from.find(L"KZT{X}") != std::wstring::npos ? forX : forY).push_back(call);
    }
    EXPECT_EQ(forX, c.expectedForX);
    EXPECT_EQ(forY, (std::vector<RenameCall>{{dirHeld + L"\\B\\KZT{Y}", dirHeld + L"\\B\\y.txt"}}));
    // One sleep for the whole directory, although two inner records are handled.
    EXPECT_EQ(rig.platform.sleeps, std::vector<std::uint32_t>{100});

    // Left: the directory's own record, the sibling, the released record.
    std::set<std::wstring> formers;
    for (const auto& [key, r] : rig.held) {
        formers.insert(r.FormerPath);
    }
    // C:\AB\z.txt begins with the characters "C:\A" too, so the records inside the directory have
    // to be matched with the backslash included.
    EXPECT_EQ(formers, (std::set<std::wstring>{L"C:\\A", L"C:\\AB\\z.txt", L"C:\\A\\r.txt"}));

    ASSERT_EQ(rig.platform.workers.size(), c.retryWorker ? 1u : 0u);
    if (c.retryWorker) {
        // Dropped so that the comparison below sees only what the worker does.
        rig.files.renames.clear();
        rig.RunWorkers();
        EXPECT_EQ(rig.files.renames, (std::vector<RenameCall>{{L"C:\\A", dirHeld}}));
        EXPECT_EQ(rig.workerSleeps, std::vector<std::uint32_t>{100});
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ErrorCodes, TakeOverTest, ::testing::Values(
    TakeOverCase{"renamed", 0,
        {{L"C:\\" + HoldName(1) + L"\\KZT{X}", L"C:\\" + HoldName(1) + L"\\x.txt"}}, false},
    TakeOverCase{"accessDenied", 5,
        {{L"C:\\" + HoldName(1) + L"\\KZT{X}", L"C:\\" + HoldName(1) + L"\\x.txt"},
         {L"C:\\A\\KZT{X}", L"C:\\A\\x.txt_KZT{X}"}}, false},
    TakeOverCase{"directoryNotRenamedYet", 3,
        {{L"C:\\" + HoldName(1) + L"\\KZT{X}", L"C:\\" + HoldName(1) + L"\\x.txt"},
         {L"C:\\A\\KZT{X}", L"C:\\A\\x.txt"}}, true},
    TakeOverCase{"otherFailure", 32,
        {{L"C:\\" + HoldName(1) + L"\\KZT{X}", L"C:\\" + HoldName(1) + L"\\x.txt"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(TakeOverTest, RetryWorkerGivesUpAfterFourAccessDeniedAttempts)
{
    Rig rig;
    const std::wstring dirHeld = L"C:\\" + HoldName(1);
    rig.Add(Record(L"C:\\A\\x.txt", L"C:\\A\\KZT{X}"));
    rig.files.scripted[dirHeld + L"\\KZT{X}"] = {3};
    // The directory rename is refused here, so the worker cannot finish at its first attempt.
    rig.files.scripted[L"C:\\A"] = {5};
    rig.Send(Note(kAnnounce, L"\\A", true));
    rig.Send(Note(kDelete, L"\\A", true));
    rig.files.renames.clear();
    rig.RunWorkers();
    EXPECT_EQ(rig.files.renames, std::vector<RenameCall>(4, RenameCall{L"C:\\A", dirHeld}));
    // Four attempts go with four sleeps, 100 + 3 * 50 = 250 in total. A worker that succeeds at
    // once sleeps just the 100, so the 50s belong to the repeated attempts.
    EXPECT_EQ(rig.workerSleeps, (std::vector<std::uint32_t>{100, 50, 50, 50}));
}

// ---- HeldQuery -------------------------------------------------------------------------------

TEST(HeldQueryTest, AnswersByKeyAndState)
{
    Rig rig;
    rig.Add(Record(L"C:\\A\\x.txt", L"C:\\A\\KZT{H}"));
    rig.Add(Record(L"C:\\A\\r.txt", L"C:\\A\\KZT{R}", RecordState::Released));
    rig.Add(Record(L"C:\\A\\g.txt", L"C:\\A\\KZT{G}", RecordState::Gone));

    struct Q {
        std::wstring path;
        std::wstring volume;
        // Here 1 means the path is a held copy, unlike a deletion, where 1 means it is let go. A
        // Released record still counts, a Gone one does not.
        std::uint32_t verdict;
    };
    // clang-format off
    const Q cases[] = {
        {L"\\A\\KZT{H}", kVolC, 1},
        {L"\\A\\KZT{R}", kVolC, 1},
        {L"\\A\\KZT{G}", kVolC, 0},
        {L"\\A\\KZT{h}", kVolC, 0},   // keys keep their case
        {L"\\A\\KZT{H}", kVolD, 0},   // other volume
        {L"A\\KZT{H}",   kVolC, 0},   // no "\" is inserted for a query
        {L"\\A\\x.txt",  kVolC, 0},   // the former path is not a held copy
    };
    // clang-format on
    for (const Q& q : cases) {
        EXPECT_EQ(rig.Query(q.path, q.volume), q.verdict) << std::string(q.path.begin(), q.path.end());
    }
}

TEST(HeldQueryTest, ReleaseNameCountsAsHeldCopyUntilPurged)
{
    Rig rig;
    rig.Send(Note(kAnnounce, L"\\A\\x.txt"));
    rig.Send(Note(kDelete, L"\\A\\x.txt"));
    ASSERT_EQ(rig.held.size(), 1u);
    restore::CleanupList cleanup;
    // Releasing gives the object the name x.txt_ plus its hold name, and the record must be found
    // under that new name. The query below therefore fails if the table still has the record only
    // under its old key.
    restore::ReleaseRecord(rig.held, cleanup, rig.held.begin()->second, restore::ReleaseCaller::Expiry,
                           rig.files);
    EXPECT_EQ(rig.Query(L"\\A\\x.txt_" + HoldName(1)), 1u);
}

TEST(HeldQueryTest, ReplyHasTheLengthTheHeaderAsksFor)
{
    Rig rig;
    for (std::uint32_t asked : {104u, 256u}) {
        DriverNotification n = Note(NotificationType::HeldQuery, L"\\A\\KZT{H}", false, kOtherPid);
        // The length handed over with the reply has to follow this field of the request, so a
        // fixed length would fail for one of the two values.
        n.ReplyLength = asked;
        rig.Send(n);
        EXPECT_EQ(rig.LastReply().length, asked);
        EXPECT_EQ(rig.LastReply().reply.MessageId, n.MessageId);
    }
}

}  // namespace
