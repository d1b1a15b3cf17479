/*
 * Checks the drive list, analysis, defragment and completion check handlers from a dispatched
 * packet to the exact text sent. Packets go in through a real dispatcher, and the fakes record
 * engine calls and sent texts in one journal. Engine results are played by calling the captured
 * callbacks, which reach the handlers through g_actions, so that pointer must be set before a
 * callback fires. The last tests skip the fixture and check the row building rules directly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>

#include "ActionFakes.h"
#include "DefragActions.h"
#include "DriveRules.h"
#include "ListRowChecks.h"
#include "PacketDispatcher.h"
#include "TestAgentLink.h"

using namespace agent;

namespace {

// Leaves fragmentation unset; such a volume is listed as "Analyzing..." until a result arrives.
std::shared_ptr<WmiStorageVolume> Volume(const wchar_t* name, uint64_t size, uint64_t free,
                                         uint32_t percentFree)
{
    auto v = std::make_shared<WmiStorageVolume>();
    v->SetVolumeName(name);
    v->SetVolumeSize(size);
    v->SetFreeSpace(free);
    v->SetPercentFreeSpace(percentFree);
    return v;
}

Packet WithDrive(const wchar_t* name)
{
    Packet p;
    p.SetString(L"DriveName", name);
    return p;
}

// Spells out the expected row by hand, with its key order and spacing, because the tests compare
// whole strings.
std::wstring Row(const wchar_t* name, const wchar_t* size, const wchar_t* free, const wchar_t* pct,
                 const wchar_t* frag)
{
    return std::wstring(L"{\"VolumeName\": \"") + name + L"\", \"Capacity\": \"" + size +
           L"\", \"Free\": \"" + free + L"\", \"PercentFree\": \"" + pct + L"\", \"Fragmentation\": \"" +
           frag + L"\"}";
}

// Holds for the machine name "M1" that SetUp gives the link, an empty timestamp and the closing
// newline.
std::wstring DriveListText(const std::wstring& list)
{
    return L"{\"DriveList\": " + list +
           L", \"Timestamp\": \"\", \"MachineName\": \"M1\", \"PacketType\": \"6\"}\n";
}

// The handlers under test; the engine's callbacks reach them here, as the agent's reach its own.
DefragActions* g_actions = nullptr;

// Member order matters: actions_ and dispatcher_ are constructed from the members above them.
// engine_ is still null at that point and is filled in SetUp.
class Defrag : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so the journal holds only what this test causes.
        ResetFake();
        link_.machineName = L"M1";
        link_.onSend = &FakeSend;
        // The lambdas capture nothing and look up g_actions when called. Building the engine only
        // stores them, so setting the pointer just afterwards is early enough.
        engine_ = std::make_shared<Compactor>(
            [](uint32_t percent, const wchar_t* name) { g_actions->OnAnalysisResult(percent, name); },
            [](const wchar_t* name) { g_actions->OnDefragCompleted(name); });
        g_actions = &actions_;
        ASSERT_TRUE(dispatcher_.Register(
            PacketType::DRIVE_LIST, [this](std::int64_t, const Packet& p) { actions_.HandleDriveList(p); }));
        ASSERT_TRUE(dispatcher_.Register(PacketType::DEFRAG_ANALYSIS, [this](std::int64_t, const Packet& p) {
            actions_.HandleDefragAnalysis(p);
        }));
        ASSERT_TRUE(dispatcher_.Register(PacketType::DEFRAG_REQUEST, [this](std::int64_t, const Packet& p) {
            actions_.HandleDefragRequest(p);
        }));
        ASSERT_TRUE(dispatcher_.Register(PacketType::DEFRAG_CHECK, [this](std::int64_t, const Packet& p) {
            actions_.HandleDefragCheck(p);
        }));
    }
    // The fake keeps the callbacks after this fixture is gone; clearing the pointer keeps them
    // from reaching a destroyed object.
    void TearDown() override { g_actions = nullptr; }
    void Dispatch(std::int64_t type, const Packet& received) { dispatcher_.Dispatch(type, received); }

    TestAgentLink link_;
    std::shared_ptr<Compactor> engine_;
    VolumeList volumes_;
    DefragCompletionMap completions_;
    DefragActions actions_{link_, engine_, volumes_, completions_};
    PacketDispatcher dispatcher_{link_};
};

}  // namespace

// Follows one list from the request through its results. The list goes out before the analysis
// starts, and each result sends the whole list again.
TEST_F(Defrag, DriveListSendsAnalyzingRowsThenOneListPerResult)
{
    Fake().volumes = {Volume(L"C:", 6000000000ull, 1500000000ull, 25), Volume(L"D:", 100, 0, 0)};
    Dispatch(6, Packet());
    ASSERT_EQ(Fake().journal.size(), 2u);
    EXPECT_EQ(
        Fake().journal[0],
        L"send:" + DriveListText(L"[" + Row(L"C:", L"6000000000", L"1500000000", L"25", L"Analyzing...") +
                                 L"," + Row(L"D:", L"100", L"0", L"0", L"Analyzing...") + L"]"));
    EXPECT_EQ(Fake().journal[1], L"analyze:C:\\|D:\\");  // after the list went out

    // Results arrive in another order than the volumes were listed, and the 0 for C: must show as
    // "0", not as "Analyzing...".
    EngineAnalysisCallback()(7, L"D:\\");
    EngineAnalysisCallback()(0, L"C:\\");
    EngineAnalysisCallback()(9, L"Q:\\");  // no such volume: nothing changes, a list is still sent
    // One list for the request and one for each of the three results.
    ASSERT_EQ(Fake().sent.size(), 4u);
    std::wstring analysed = DriveListText(L"[" + Row(L"C:", L"6000000000", L"1500000000", L"25", L"0") +
                                          L"," + Row(L"D:", L"100", L"0", L"0", L"7") + L"]");
    EXPECT_EQ(Fake().sent[2], analysed);
    EXPECT_EQ(Fake().sent[3], analysed);

    // A new request lists fresh volume objects: earlier figures are gone.
    Dispatch(6, Packet());
    // The closing "}]" ties the match to the last row, D:, which had shown 7 before.
    EXPECT_NE(Fake().sent.back().find(L"\"Fragmentation\": \"Analyzing...\"}]"), std::wstring::npos);
    EXPECT_EQ(Fake().sent.back().find(L"\"Fragmentation\": \"7\""), std::wstring::npos);
}

TEST_F(Defrag, AnalysisMatchesTheFirstVolumeByExactFirstCharacter)
{
    Fake().volumes = {Volume(L"E:", 1, 1, 100), Volume(L"E:", 2, 2, 100)};
    Dispatch(6, Packet());
    // Changes no row but still sends a list; the check below reads only the last one sent.
    EngineAnalysisCallback()(40, L"e:\\");  // lower case: no match
    // A bare "E" is enough to match. Of the two volumes with that name only the first takes the
    // 30.
    EngineAnalysisCallback()(30, L"E");
    EXPECT_EQ(Fake().sent.back(), DriveListText(L"[" + Row(L"E:", L"1", L"1", L"100", L"30") + L"," +
                                                Row(L"E:", L"2", L"2", L"100", L"Analyzing...") + L"]"));
}

TEST_F(Defrag, NoVolumes)
{
    // With no volumes the list still goes out as "[]", and the engine is still asked, with an
    // empty list.
    Dispatch(6, Packet());
    EXPECT_EQ(Fake().journal, (std::vector<std::wstring>{L"send:" + DriveListText(L"[]"), L"analyze:"}));
}

TEST_F(Defrag, AnalysisAndRequestPassNamesByTheirRules)
{
    // Type 7 hands the name on unchanged, with no ":\" added.
    Dispatch(7, WithDrive(L"C"));
    // For type 9 the single letter "D" becomes "D:\", while "E:" below stays as it is. An absent
    // name counts as empty and becomes ":\".
    Dispatch(9, WithDrive(L"D"));
    Dispatch(9, WithDrive(L"E:"));
    Dispatch(9, Packet());
    EXPECT_EQ(Fake().journal, (std::vector<std::wstring>{L"analyze1:C", L"defragment:D:\\", L"defragment:E:",
                                                         L"defragment::\\"}));
    EXPECT_TRUE(Fake().sent.empty());
}

TEST_F(Defrag, CheckAnswersWithTheCompletionTimeUntilTheNextRequest)
{
    Dispatch(22, WithDrive(L"D"));
    EXPECT_TRUE(Fake().sent.empty());  // never finished: no answer

    // The completion itself sends a packet. Its time is read back here, since it can't be known
    // beforehand, and then serves as the expected value for the later checks.
    EngineCompletionCallback()(L"D:\\");
    ASSERT_EQ(Fake().sent.size(), 1u);
    Packet completed = Packet::Parse(Fake().sent[0]);
    std::wstring when;
    ASSERT_TRUE(completed.GetString(L"Timestamp", when));
    EXPECT_EQ(when.size(), 24u);
    EXPECT_EQ(Fake().sent[0],
              L"{\"Timestamp\": \"" + when +
                  L"\", \"MachineName\": \"M1\", \"DriveName\": \"D\", \"PacketType\": \"10\"}\n");

    Sleep(1100);  // a check must carry the completion's time, not its own
    // The reply repeats the name as it was asked, so "D:" comes back as "D:" although the entry
    // was found by its letter. Asking for "D" again shows that a check does not use the entry up.
    for (const wchar_t* asked : {L"D", L"D:", L"D"}) {
        Fake().sent.clear();
        Dispatch(22, WithDrive(asked));
        ASSERT_EQ(Fake().sent.size(), 1u) << asked;
        EXPECT_EQ(Fake().sent[0], L"{\"Timestamp\": \"" + when +
                                      L"\", \"MachineName\": \"M1\", \"DriveName\": \"" + asked +
                                      L"\", \"PacketType\": \"10\"}\n");
    }
    Fake().sent.clear();
    Dispatch(22, WithDrive(L"d"));  // keys are case-sensitive
    Dispatch(9, WithDrive(L"E"));   // another drive's request leaves D alone
    Dispatch(22, WithDrive(L"D"));
    // Of the three packets only the last is answered: "d" finds nothing and the request for E
    // sends nothing.
    EXPECT_EQ(Fake().sent.size(), 1u);

    Fake().sent.clear();
    // The request names "D:" and the check "D", yet the entry is gone: both come down to the same
    // first character.
    Dispatch(9, WithDrive(L"D:"));
    Dispatch(22, WithDrive(L"D"));
    EXPECT_TRUE(Fake().sent.empty());
}

TEST_F(Defrag, CompletionWithABareNameIsStoredUnderIt)
{
    EngineCompletionCallback()(L"E");
    // An empty name is still announced and is stored under character 0.
    EngineCompletionCallback()(L"");
    ASSERT_EQ(Fake().sent.size(), 2u);
    EXPECT_NE(Fake().sent[0].find(L"\"DriveName\": \"E\""), std::wstring::npos);
    EXPECT_EQ(completions_.count(L'E'), 1u);
    EXPECT_EQ(completions_.count(L'\0'), 1u);
    Fake().sent.clear();
    // Finds the entry that the empty completion above left under 0.
    Dispatch(22, Packet());  // an absent name looks up code 0
    EXPECT_EQ(Fake().sent.size(), 1u);
}

TEST_F(Defrag, ShortWriteOfACheckReplyIsReported)
{
    // Gives the checks below something to report. It runs before any result is scripted, so its
    // own send does not use one up.
    EngineCompletionCallback()(L"F:\\");
    struct Case {
        int result;
        // Only 0 up to less than the full length counts as a short write. A negative result and
        // one above the length, such as 100000, do not produce this message.
        bool reported;
    } cases[] = {{10, true}, {0, true}, {-1, false}, {100000, false}};
    for (const auto& c : cases) {
        // One result for the single reply that the check sends.
        Fake().sendResults = {c.result};
        ::testing::internal::CaptureStderr();
        Dispatch(22, WithDrive(L"F"));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DefragCheck: returning drive F completed on "), std::string::npos);
        EXPECT_NE(err.find("DefragCheck: Sending Packet: {\"Timestamp\""), std::string::npos);
        std::string line =
            "DefragCheck: ERROR sending packet, bytes sent less than expected: " + std::to_string(c.result) +
            "!\n";
        // The message must appear exactly when the case expects it, so a needless report fails
        // too.
        EXPECT_EQ(err.find(line) != std::string::npos, c.reported) << c.result << err;
    }
}

TEST(DriveRules, NegativeFragmentationOnlyShowsAnalyzing)
{
    auto v = std::make_shared<WmiStorageVolume>();
    v->SetVolumeName(L"X:");
    // All 64 bits set print as -1 because the format is signed.
    v->SetVolumeSize(0xFFFFFFFFFFFFFFFFull);  // "%I64d" of the full 64 bits
    // Any number below 0 would do to show the rule; the 0 set further down is the lowest figure
    // shown as a number.
    v->SetFragmentationPercent(-3);
    EXPECT_EQ(BuildDriveList({v}), L"[" + Row(L"X:", L"-1", L"0", L"0", L"Analyzing...") + L"]");
    v->SetFragmentationPercent(0);
    EXPECT_EQ(BuildDriveList({v}), L"[" + Row(L"X:", L"-1", L"0", L"0", L"0") + L"]");
}

// A volume name (a label, where the library reports one) can hold anything: it comes back from
// the reader as one row with the row's own keys, between its neighbours as they were.
TEST(DriveRules, VolumeNamesCannotChangeTheListStructure)
{
    using namespace list_row_checks;
    // In alphabetical order, not the order of the row text, because the comparison with KeysOf
    // goes position by position.
    const std::vector<std::wstring> keys = {L"Capacity", L"Fragmentation", L"Free", L"PercentFree",
                                            L"VolumeName"};
    for (const std::wstring& v : HostileValues()) {
        SCOPED_TRACE(testing::Message() << "value: " << v);
        // The figures differ from those of both neighbours, so a value that slipped into another
        // row would be noticed.
        auto hostile = Volume(v.c_str(), 200, 100, 50);
        hostile->SetFragmentationPercent(7);
        const std::wstring text =
            BuildDriveListPacket(L"M1",
                                 BuildDriveList({Volume(L"C:", 10, 5, 50), hostile, Volume(L"D:", 4, 1, 25)}))
                .ToText();
        std::vector<Packet> rows = ReadRows(text, L"DriveList", L"6", L"M1");
        // Stops here on a wrong count, because the rows are indexed below.
        ASSERT_EQ(rows.size(), 3u) << text;
        for (const Packet& row : rows) EXPECT_EQ(KeysOf(row), keys);
        EXPECT_EQ(ValueOf(rows[0], L"VolumeName"), L"C:");
        // Compared with the form the reader gives back for the value, which need not be v itself.
        EXPECT_EQ(ValueOf(rows[1], L"VolumeName"), AsRead(v));
        EXPECT_EQ(ValueOf(rows[1], L"Capacity"), L"200");
        EXPECT_EQ(ValueOf(rows[1], L"Fragmentation"), L"7");
        // The row after the hostile one is checked too, since a name that broke out of its quotes
        // would upset what follows it.
        EXPECT_EQ(ValueOf(rows[2], L"VolumeName"), L"D:");
        EXPECT_EQ(ValueOf(rows[2], L"Fragmentation"), L"Analyzing...");
    }
}
