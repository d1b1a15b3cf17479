/*
 * Drives the system info, process list and startup reports from dispatch to sent text. A test
 * fills Fake(), Dispatch runs the handler registered for the type, and the text the handler sends
 * through link_ lands in Fake().sent, where it is compared literally or read back with
 * Packet::Parse. The path and list builders are also called directly, without the fixture. Fake()
 * is shared by the whole process, so SetUp resets it; the ProgramFiles variable is not restored,
 * so each test that depends on it sets or deletes it first.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "ListRowChecks.h"
#include "PacketDispatcher.h"
#include "ReportFakes.h"
#include "ReportLists.h"
#include "SystemReports.h"
#include "TestAgentLink.h"

using namespace agent;

namespace {

// Searches the raw text instead of parsing it, so the result shows the order in which keys were
// written. Anything shaped like a quoted word followed by a colon and a blank counts as a key, so
// values in the tested text must not contain that shape.
std::vector<std::wstring> KeysInOrder(const std::wstring& text)
{
    std::vector<std::wstring> keys;
    std::wregex key(LR"re("(\w+)": )re");
    for (std::wsregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
        keys.push_back((*it)[1].str());
    return keys;
}

std::shared_ptr<WmiProcess> Proc(const wchar_t* name, uint32_t percent, const wchar_t* company)
{
    auto p = std::make_shared<WmiProcess>();
    p->SetProcessName(name);
    p->SetPercentProcessorTime(percent);
    p->SetCompanyName(company);
    return p;
}

// Only name and command are set here: the description and company of a startup row come from
// Fake().fileInfo, looked up by the path taken from the command.
std::shared_ptr<WmiStartupCommand> Startup(const wchar_t* name, const std::wstring& command)
{
    auto s = std::make_shared<WmiStartupCommand>();
    s->SetName(name);
    s->SetCommand(command);
    return s;
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetFake();
        link_.machineName = L"MAC=00-11";
        // With onSend set, the link's own record stays empty and texts are found in Fake().sent.
        // The byte count returned is the same result the link gives without the hook.
        link_.onSend = [](const std::wstring& text) {
            Fake().sent.push_back(text);
            return static_cast<int>(AnsiFromWide(text).size());
        };
        wcscpy(computerName_, L"DESK1");
        strcpy(publicIp_, "203.0.113.7");
        // A failed registration is fatal here, so the test body is skipped rather than failing
        // later on an empty sent list.
        ASSERT_TRUE(dispatcher_.Register(PacketType::SYSTEM_INFO, [this](std::int64_t, const Packet& p) {
            reports_.HandleSystemInfo(p);
        }));
        ASSERT_TRUE(dispatcher_.Register(PacketType::PROCESS_LIST, [this](std::int64_t, const Packet& p) {
            reports_.HandleProcessList(p);
        }));
        ASSERT_TRUE(dispatcher_.Register(
            PacketType::STARTUP_APPLICATIONS,
            [this](std::int64_t, const Packet& p) { reports_.HandleStartupApplications(p); }));
    }
    // The tests pass the wire numbers 4, 5 and 8 instead of the PacketType names, so a changed
    // constant makes them fail.
    void Dispatch(std::int64_t type, const Packet& received) { dispatcher_.Dispatch(type, received); }

    TestAgentLink link_;
    // reports_ is constructed with these two buffers while they are still empty, and SetUp fills
    // them afterwards. The tests therefore rely on the buffers being read when a report is made.
    // They and link_ must stay declared before reports_, and reports_ before dispatcher_, whose
    // handlers use it.
    wchar_t computerName_[256] = {};
    char publicIp_[32] = {};
    SystemReports reports_{link_, computerName_, publicIp_};
    PacketDispatcher dispatcher_{link_};
};

}  // namespace

TEST_F(Reports, SystemInfoCarriesAll17KeysInTheWireOrder)
{
    Fake().antivirus[0] = L"Shield AV";
    Fake().antivirus[1] = L"Enabled";
    Fake().firewall[0] = L"Wall";
    // Edge values for the conversion to text: the outer blanks must go, -5 must keep its sign, and
    // 0xFFFFFFFF must come out as 4294967295 and not as -1.
    Fake().processor.SetName(L"  CPU X  ");
    Fake().processor.SetClockSpeed(-5);
    Fake().processor.SetCoreCount(0xFFFFFFFFu);
    Fake().make = L"Maker";
    Fake().model = L"Model 7";
    Fake().os.SetName(L"OS");
    Fake().os.SetBuild(L"7601");
    Fake().os.SetArchitecture(L"64-bit");
    Fake().os.SetVersion(L"6.1.7601");

    Dispatch(4, Packet());
    ASSERT_EQ(Fake().sent.size(), 1u);
    const std::wstring& text = Fake().sent[0];
    // The order is compared on the raw text because the lookups by key below would pass in any
    // order.
    EXPECT_EQ(KeysInOrder(text),
              (std::vector<std::wstring>{
                  L"ComputerName", L"IpAddress", L"OsBuild", L"AntiVirus", L"ComputerMake", L"Firewall",
                  L"AgentVersion", L"ClockSpeed", L"Processor", L"CoreCount", L"ComputerModel", L"OsVersion",
                  L"OsArchitecture", L"OsName", L"Timestamp", L"MachineName", L"PacketType"}));
    Packet p = Packet::Parse(text);
    auto get = [&](const wchar_t* key) {
        std::wstring v;
        EXPECT_TRUE(p.GetString(key, v)) << key;
        return v;
    };
    EXPECT_EQ(get(L"PacketType"), L"4");
    EXPECT_EQ(get(L"AntiVirus"), L"Shield AV Enabled");
    EXPECT_EQ(get(L"Firewall"), L"Wall");  // no trailing blank
    EXPECT_EQ(get(L"Processor"), L"CPU X");
    EXPECT_EQ(get(L"ClockSpeed"), L"-5");
    EXPECT_EQ(get(L"CoreCount"), L"4294967295");
    EXPECT_EQ(get(L"ComputerMake"), L"Maker");
    EXPECT_EQ(get(L"ComputerModel"), L"Model 7");
    EXPECT_EQ(get(L"OsBuild"), L"7601");
    EXPECT_EQ(get(L"OsArchitecture"), L"64-bit");
    EXPECT_EQ(get(L"OsVersion"), L"6.1.7601");
    EXPECT_EQ(get(L"IpAddress"), L"203.0.113.7");
    EXPECT_EQ(get(L"MachineName"), L"MAC=00-11");
    EXPECT_EQ(get(L"ComputerName"), L"DESK1");
    EXPECT_EQ(get(L"AgentVersion"), L"1.3.0.0");
    // Only the shape is checked, as in Wed Jan 02 02:03:55 1980, so the result does not depend on
    // when the test runs.
    EXPECT_TRUE(std::regex_match(get(L"Timestamp"),
                                 std::wregex(LR"([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})")));
}

TEST_F(Reports, SystemInfoKeepsKeysWhoseValuesAreEmpty)
{
    publicIp_[0] = '\0';
    Fake().firewall[1] = L"On";  // only the second text: the joining blank is trimmed away
    Dispatch(4, Packet());
    ASSERT_EQ(Fake().sent.size(), 1u);
    const std::wstring& text = Fake().sent[0];
    // A value that was never set still takes its place in the packet: two empty antivirus texts
    // joined by a blank trim to an empty string, and the unset clock speed is written as 0.
    EXPECT_EQ(KeysInOrder(text).size(), 17u);
    EXPECT_NE(text.find(L"\"AntiVirus\": \"\""), std::wstring::npos);
    EXPECT_NE(text.find(L"\"IpAddress\": \"\""), std::wstring::npos);
    EXPECT_NE(text.find(L"\"Firewall\": \"On\""), std::wstring::npos);
    EXPECT_NE(text.find(L"\"ClockSpeed\": \"0\""), std::wstring::npos);
}

TEST_F(Reports, ProcessListSkipsOnlyTheExactTotalAndIdleNames)
{
    // Two of the five rows must go. The names idle and _total differ from the skipped ones only in
    // case and have to stay, which rules out a comparison that ignores case.
    Fake().processes = {Proc(L"_Total", 100, L""), Proc(L"Idle", 90, L""), Proc(L"idle", 3, L""),
                        Proc(L"app.exe", 7, L"Say \"Hi\" Ltd"), Proc(L"_total", 0, L"x")};
    Dispatch(5, Packet());
    ASSERT_EQ(Fake().sent.size(), 1u);
    // The literal also fixes the separators: rows are joined by a comma alone, entries of the
    // packet by a comma and a blank, and the text ends in a line feed. Quotes inside the company
    // name are written with a backslash before them.
    EXPECT_EQ(
        Fake().sent[0],
        L"{\"ProcessList\": [{\"processName\": \"idle\", \"processorTime\": \"3\", \"companyName\": \"\"},"
        L"{\"processName\": \"app.exe\", \"processorTime\": \"7\", \"companyName\": \"Say \\\"Hi\\\" Ltd\"},"
        L"{\"processName\": \"_total\", \"processorTime\": \"0\", \"companyName\": \"x\"}], "
        L"\"MachineName\": \"MAC=00-11\", \"PacketType\": \"5\"}\n");
}

TEST_F(Reports, EmptyListsAndFreshQueries)
{
    // The first list is empty because both names are filtered out, the second because there are no
    // processes at all. Both must give an empty pair of brackets rather than drop the key.
    Fake().processes = {Proc(L"_Total", 1, L""), Proc(L"Idle", 1, L"")};
    Dispatch(5, Packet());
    Fake().processes.clear();
    Dispatch(5, Packet());
    Dispatch(8, Packet());
    ASSERT_EQ(Fake().sent.size(), 3u);
    // Three reports but two queries: the type 8 report uses the startup list, though its rows also
    // go under the key ProcessList.
    EXPECT_EQ(Fake().processListCalls, 2);  // nothing cached
    for (const auto& text : Fake().sent)
        EXPECT_EQ(text.find(L"{\"ProcessList\": [], \"MachineName\""), 0u) << text;
    EXPECT_NE(Fake().sent[2].find(L"\"PacketType\": \"8\""), std::wstring::npos);
}

TEST(StartupPath, TokenRules)
{
    const std::wstring pf = L"C:\\Program Files";
    // The expected paths follow from these steps: quotes are dropped, the text up to the first
    // slash after any leading ones is kept, and if it contains %ProgramFiles%, everything before
    // its first backslash is replaced by the folder. For the fourth case, the cut at /min leaves
    // %ProgramFiles%\Tool\run.exe with a trailing blank, and the folder then takes the place of
    // the first part. Blanks before the slash are not trimmed.
    struct Case {
        std::wstring command, expected;
    } cases[] = {
        {L"\"C:\\Tools\\a.exe\" /s", L"C:\\Tools\\a.exe "},
        {L"C:\\Tools\\a.exe", L"C:\\Tools\\a.exe"},
        {L"%ProgramFiles%", pf + L"\\"},
        {L"%ProgramFiles%\\Tool\\run.exe /min", pf + L"\\Tool\\run.exe "},
        {L"\"%ProgramFiles%\\My App\\app.exe\" -x", pf + L"\\My App\\app.exe -x"},
        {L"//quiet/x", L"quiet"},
        {L"", L""},
        {L"/", L""},
        {L"%programfiles%\\a.exe", L"%programfiles%\\a.exe"},  // the search is case-sensitive
        {L"x %ProgramFiles%\\b.exe /q", pf + L"\\b.exe "},     // first "\"-token dropped whatever it is
    };
    for (const auto& c : cases) EXPECT_EQ(StartupFilePath(c.command, pf), c.expected) << c.command;
    // An empty folder still gets the backslash that joins it to the rest.
    EXPECT_EQ(StartupFilePath(L"%ProgramFiles%\\a.exe", L""), L"\\a.exe");
    // The variable is needed exactly when the unquoted command names it.
    EXPECT_TRUE(StartupUsesProgramFiles(L"\"%ProgramFiles%\\a.exe\""));
    // Dropping the inner quote joins the two halves into %ProgramFiles%, so the variable is needed
    // here.
    EXPECT_TRUE(StartupUsesProgramFiles(L"%Program\"Files%\\x.exe"));
    EXPECT_FALSE(StartupUsesProgramFiles(L"%programfiles%\\a.exe"));
    EXPECT_FALSE(StartupUsesProgramFiles(L"C:\\Tools\\a.exe"));
}

TEST_F(Reports, StartupRowsUseTheFileFactsAndAppendExe)
{
    ASSERT_TRUE(SetEnvironmentVariableA("ProgramFiles", "C:\\PF"));
    Fake().startup = {Startup(L"Tool", L"\"C:\\Tools\\a.exe\" /s"),
                      Startup(L"run.exe", L"%ProgramFiles%\\R\\run.exe"),
                      Startup(L"Ghost", L"C:\\missing.exe")};
    ProcessInfo a;
    a.SetDescription(L"A \"tool\"");
    a.SetCompanyName(L"Acme");
    // The key ends in a blank because the command is cut at the slash of /s and the blank before
    // it stays. The fake matches exact paths, so without it the row would have no description or
    // company.
    Fake().fileInfo[L"C:\\Tools\\a.exe "] = a;
    ProcessInfo r;
    r.SetDescription(L"Runner");
    Fake().fileInfo[L"C:\\PF\\R\\run.exe"] = r;

    Dispatch(8, Packet());
    // One lookup for each startup entry, in list order, including the file that has no facts.
    EXPECT_EQ(Fake().fileInfoPaths,
              (std::vector<std::wstring>{L"C:\\Tools\\a.exe ", L"C:\\PF\\R\\run.exe", L"C:\\missing.exe"}));
    ASSERT_EQ(Fake().sent.size(), 1u);
    // The suffix is added to every name without looking at it, hence run.exe.exe. Ghost has no
    // file facts and keeps its row with empty texts.
    EXPECT_EQ(
        Fake().sent[0],
        L"{\"ProcessList\": [{\"ProcessName\": \"Tool.exe\", \"ProcessDescription\": \"A \\\"tool\\\"\", "
        L"\"CompanyName\": \"Acme\"},{\"ProcessName\": \"run.exe.exe\", \"ProcessDescription\": \"Runner\", "
        L"\"CompanyName\": \"\"},{\"ProcessName\": \"Ghost.exe\", \"ProcessDescription\": \"\", "
        L"\"CompanyName\": \"\"}], \"MachineName\": \"MAC=00-11\", \"PacketType\": \"8\"}\n");
}

TEST_F(Reports, ProgramFilesLongerThan255BytesCountsAsUnset)
{
    Fake().startup = {Startup(L"x", L"%ProgramFiles%\\x.exe")};
    for (size_t length : {255u, 256u}) {
        // The drive prefix is three characters long, so the filler brings the value to exactly 255
        // or 256 bytes, one on each side of the limit.
        std::string value = "C:\\" + std::string(length - 3, 'p');
        ASSERT_TRUE(SetEnvironmentVariableA("ProgramFiles", value.c_str()));
        Fake().fileInfoPaths.clear();
        Dispatch(8, Packet());
        ASSERT_EQ(Fake().fileInfoPaths.size(), 1u);
        std::wstring expected =
            length == 255 ? std::wstring(value.begin(), value.end()) + L"\\x.exe" : L"\\x.exe";
        EXPECT_EQ(Fake().fileInfoPaths[0], expected) << length;
    }
    // A null value deletes the variable, which must give the same path as the value that was too
    // long.
    ASSERT_TRUE(SetEnvironmentVariableA("ProgramFiles", nullptr));
    Fake().fileInfoPaths.clear();
    Dispatch(8, Packet());
    EXPECT_EQ(Fake().fileInfoPaths, std::vector<std::wstring>{L"\\x.exe"});
}

// A process name, a company name (from a program's version resource), a startup entry's name and
// the description and company of the file its command names can hold anything: each comes back
// from the reader as one row with the row's own keys, and the rows around it stay as they were.
TEST_F(Reports, RowValuesCannotChangeTheListStructure)
{
    using namespace list_row_checks;
    // KeysOf sorts the keys, so these lists are in sorted order and not in the order the rows are
    // written.
    const std::vector<std::wstring> processKeys = {L"companyName", L"processName", L"processorTime"};
    const std::vector<std::wstring> startupKeys = {L"CompanyName", L"ProcessDescription", L"ProcessName"};
    ASSERT_TRUE(SetEnvironmentVariableA("ProgramFiles", nullptr));
    for (const std::wstring& v : HostileValues()) {
        SCOPED_TRACE(testing::Message() << "value: " << v);
        // Starting afresh for each value keeps the process list at sent[0] and the startup list at
        // sent[1].
        ResetFake();
        Fake().processes = {Proc(L"before.exe", 1, L"Before"), Proc(v.c_str(), 2, v.c_str()),
                            Proc(L"after.exe", 3, L"After")};
        const std::wstring command = L"\"C:\\h\\" + v + L"\" /s";
        Fake().startup = {Startup(L"before", L"C:\\b.exe"), Startup(v.c_str(), command),
                          Startup(L"after", L"C:\\a.exe")};
        ProcessInfo info;
        info.SetDescription(v);
        info.SetCompanyName(v);
        // Quotes in v are dropped when the path is taken from the command, so the key is computed
        // with the same function instead of being spelled out.
        Fake().fileInfo[StartupFilePath(command, L"")] = info;

        Dispatch(5, Packet());
        Dispatch(8, Packet());
        ASSERT_EQ(Fake().sent.size(), 2u);

        // Three rows with unchanged neighbours show that the middle value neither closed its row
        // or list nor opened another.
        std::vector<Packet> rows = ReadRows(Fake().sent[0], L"ProcessList", L"5", L"MAC=00-11");
        ASSERT_EQ(rows.size(), 3u) << Fake().sent[0];
        for (const Packet& row : rows) EXPECT_EQ(KeysOf(row), processKeys);
        EXPECT_EQ(ValueOf(rows[0], L"companyName"), L"Before");
        EXPECT_EQ(ValueOf(rows[1], L"processName"), AsRead(v));
        EXPECT_EQ(ValueOf(rows[1], L"processorTime"), L"2");
        EXPECT_EQ(ValueOf(rows[1], L"companyName"), AsRead(v));
        EXPECT_EQ(ValueOf(rows[2], L"processName"), L"after.exe");

        rows = ReadRows(Fake().sent[1], L"ProcessList", L"8", L"MAC=00-11");
        ASSERT_EQ(rows.size(), 3u) << Fake().sent[1];
        for (const Packet& row : rows) EXPECT_EQ(KeysOf(row), startupKeys);
        EXPECT_EQ(ValueOf(rows[0], L"ProcessName"), L"before.exe");
        EXPECT_EQ(ValueOf(rows[1], L"ProcessName"), AsRead(v + L".exe"));
        EXPECT_EQ(ValueOf(rows[1], L"ProcessDescription"), AsRead(v));
        EXPECT_EQ(ValueOf(rows[1], L"CompanyName"), AsRead(v));
        EXPECT_EQ(ValueOf(rows[2], L"ProcessName"), L"after.exe");
    }
}

// Only a value that ends in a backslash is written differently from a flat value: one blank
// follows it, which the reader trims.
TEST(ListRows, OnlyATrailingBackslashGetsMoreThanFlatEscaping)
{
    EXPECT_EQ(BuildStartupList({{L"n", L"C:\\Tools\\", L"Co \"Q\" \\"}}),
              L"[{\"ProcessName\": \"n.exe\", \"ProcessDescription\": \"C:\\Tools\\ \", "
              L"\"CompanyName\": \"Co \\\"Q\\\" \\ \"}]");
    // Backslashes inside a value are neither doubled nor followed by a blank, and blanks the value
    // already has at its ends are written as they are.
    EXPECT_EQ(BuildStartupList({{L"a\\b", L"x\\\\y", L" \\ z "}}),
              L"[{\"ProcessName\": \"a\\b.exe\", \"ProcessDescription\": \"x\\\\y\", \"CompanyName\": \" \\ "
              L"z \"}]");
}
