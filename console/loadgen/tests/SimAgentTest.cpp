/*
 * Checks what a simulated agent writes, and when, without sockets or real waiting. The harness
 * holds the clock: connecting and sending requests happen at the current agent time, and RunUntil
 * steps from one due time to the next and fires the agent's timer. Whatever the agent writes is
 * parsed and stored with its time until Take hands it over. Most tests therefore connect, run past
 * the first reports, discard those with Take, and then look at the effect of one request.
 */
#include "SimAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

namespace loadgen {
namespace {

using agent::Packet;
using Keys = std::set<std::wstring>;

constexpr std::time_t kWall = 1700000000;  // Tue Nov 14 22:13:20 2023

struct Sent {
    // Agent time in milliseconds since the harness was made, not wall time.
    std::int64_t at;
    std::wstring text;
    Packet packet;
    std::int64_t type;
};

// Drives one agent through agent time, keeping every packet it writes.
class Harness {
public:
    // The seed decides the machine's made-up properties, so a fixed default makes each run
    // repeatable.
    explicit Harness(std::uint64_t seed = 7) : agent_(L"SIM-00042", L"10.1.2.3", seed) {}

    void Connect()
    {
        SimAgent::Out out;
        agent_.OnConnected(Time(), out);
        Keep(out);
    }
    // Packets kept so far stay available, and the clock can go on running while disconnected.
    void Disconnect() { agent_.OnDisconnected(); }
    // Returns what OnPacket reports, which is not the same as something having been written: a
    // defragmentation request gives true and writes nothing at once. The clock does not move, so
    // what Take returns right afterwards was written immediately.
    bool Send(const std::wstring& requestText)
    {
        SimAgent::Out out;
        const bool answered = agent_.OnPacket(Packet::Parse(requestText), Time(), out);
        Keep(out);
        return answered;
    }
    // Runs every pass and job due up to and including until.
    void RunUntil(std::int64_t until)
    {
        // NextDue is asked again after each timer call, because a pass or job may schedule further
        // ones. The loop ends only if OnTimer moves the due time on.
        for (std::int64_t due = agent_.NextDue(); due <= until; due = agent_.NextDue()) {
            // A job may be due earlier than the current time; the clock must not go back for it.
            now_ = std::max(now_, due);
            SimAgent::Out out;
            agent_.OnTimer(Time(), out);
            Keep(out);
        }
        // The clock reaches the requested time even when nothing was due, so that RunFor advances
        // by its full length.
        now_ = std::max(now_, until);
    }
    void RunFor(std::int64_t ms) { RunUntil(now_ + ms); }

    // Empties the store as well, so tests also call it just to discard earlier packets.
    std::vector<Sent> Take()
    {
        std::vector<Sent> taken;
        taken.swap(sent_);
        return taken;
    }
    std::int64_t now() const { return now_; }
    SimAgent& agent() { return agent_; }

private:
    // Pairs the milliseconds with a wall clock in whole seconds: at 130000 ms the wall time is
    // kWall + 130.
    AgentTime Time() const { return {now_, kWall + now_ / 1000}; }
    void Keep(SimAgent::Out& out)
    {
        for (auto& text : out) {
            Packet p = Packet::Parse(text);
            // Read before the packet is moved into the list below.
            const std::int64_t type = p.GetInt64(L"PacketType");
            sent_.push_back({now_, std::move(text), std::move(p), type});
        }
    }

    SimAgent agent_;
    std::int64_t now_ = 0;
    std::vector<Sent> sent_;
};

// A set ignores the order of the keys; tests that care about order compare the text instead.
Keys KeysOf(const Packet& p)
{
    Keys keys;
    for (const auto& entry : p.Entries()) keys.insert(entry.first);
    return keys;
}

std::vector<std::int64_t> Types(const std::vector<Sent>& sent)
{
    std::vector<std::int64_t> types;
    for (const Sent& s : sent) types.push_back(s.type);
    return types;
}

// A missing key fails the test but does not stop it; the caller goes on with the value that
// GetString left, which starts out empty.
std::wstring Get(const Packet& p, const wchar_t* key)
{
    std::wstring value;
    EXPECT_TRUE(p.GetString(key, value)) << "missing " << std::string(key, key + std::wcslen(key));
    return value;
}

const Keys kUtilizationKeys = {L"Timestamp",
                               L"PacketType",
                               L"VisibleMemory",
                               L"MachineName",
                               L"PercentProcessorTime",
                               L"AvailableMemory",
                               L"AverageProcessorUsage",
                               L"PeakProcessorUsage",
                               L"AverageMemoryUsage",
                               L"PeakMemoryUsage"};
const Keys kSystemInfoKeys = {
    L"PacketType", L"Timestamp",      L"MachineName", L"IpAddress",    L"AntiVirus",     L"Firewall",
    L"Processor",  L"ClockSpeed",     L"CoreCount",   L"ComputerMake", L"ComputerModel", L"OsName",
    L"OsBuild",    L"OsArchitecture", L"OsVersion",   L"ComputerName", L"AgentVersion"};

// Compares the whole text, so the order of the keys, the spacing and the closing line feed are
// fixed too.
TEST(SimAgent, HelloIsTheAgentsText)
{
    Harness h;
    h.Connect();
    const auto sent = h.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text,
              L"{\"IpAddress\": \"10.1.2.3\", \"MachineName\": \"SIM-00042\", \"PacketType\": \"0\"}\n");
}

TEST(SimAgent, FirstConnectionBringsTheFirstReportsThenHeartbeatsAndReports)
{
    Harness h;
    h.Connect();
    h.Take();
    h.RunFor(1000);  // the first pass lands within a second
    auto sent = h.Take();
    // UTILIZATION, SYSTEM_INFO, UTILIZATION, PROCESS_LIST, DRIVE_LIST, heartbeat.
    ASSERT_EQ(Types(sent), (std::vector<std::int64_t>{3, 4, 3, 5, 6, 0}));
    EXPECT_EQ(KeysOf(sent[0].packet), kUtilizationKeys);
    EXPECT_EQ(KeysOf(sent[1].packet), kSystemInfoKeys);
    EXPECT_EQ(Get(sent[1].packet, L"AgentVersion"), L"1.3.0.0");
    EXPECT_TRUE(std::regex_match(
        Get(sent[0].packet, L"Timestamp"),
        std::wregex(L"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")));
    EXPECT_EQ(KeysOf(sent[3].packet), (Keys{L"PacketType", L"MachineName", L"ProcessList"}));
    EXPECT_EQ(KeysOf(sent[4].packet), (Keys{L"PacketType", L"Timestamp", L"MachineName", L"DriveList"}));
    EXPECT_EQ(KeysOf(sent[5].packet), (Keys{L"PacketType", L"MachineName"}));
    // Later times are measured from here, because the first pass may fall anywhere within the
    // first second.
    const std::int64_t firstPass = sent[0].at;

    // Then a heartbeat every minute (or a little more) and a report every ten minutes.
    h.RunUntil(firstPass + 11 * 60000 + 11000);
    sent = h.Take();
    std::vector<std::int64_t> heartbeats, reports;
    for (const Sent& s : sent) {
        if (s.type == 0) heartbeats.push_back(s.at);
        if (s.type == 3) reports.push_back(s.at);
        // besides the drive lists the analyses bring
        if (s.type != 0 && s.type != 3) {
            EXPECT_EQ(s.type, 6);
        }
    }
    ASSERT_EQ(heartbeats.size(), 11u);
    for (std::size_t i = 1; i < heartbeats.size(); ++i) {
        const std::int64_t gap = heartbeats[i] - heartbeats[i - 1];
        EXPECT_GT(gap, 60000);
        EXPECT_LE(gap, 61000);
    }
    // The next report would need more than another ten minutes, so just one falls into the window.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GT(reports[0] - firstPass, 600000);
}

TEST(SimAgent, AReconnectionSendsOnlyTheHelloUntilTheNextPass)
{
    Harness h;
    h.Connect();
    // Covers the first pass and two more. The third comes after 120 s, so the last sample is less
    // than ten seconds old when the connection ends.
    h.RunFor(130000);
    h.Disconnect();
    h.RunFor(5000);
    h.Take();
    h.Connect();
    auto sent = h.Take();
    ASSERT_EQ(Types(sent), (std::vector<std::int64_t>{0}));
    // A heartbeat has type 0 too; the address shows that this is the hello.
    EXPECT_TRUE(KeysOf(sent[0].packet).count(L"IpAddress"));
    // No report is due: the next packet is a heartbeat, a minute after the last sample.
    h.RunFor(61000);
    sent = h.Take();
    EXPECT_EQ(Types(sent), (std::vector<std::int64_t>{0}));
}

// A defragmentation is started first, so that a job is still running when the connection ends. It
// has to finish without writing, and the passes must stop as well, or NextDue would still name a
// time at the end.
TEST(SimAgent, NothingIsWrittenWhileDisconnected)
{
    Harness h;
    h.Connect();
    h.RunFor(1000);
    h.Send(LR"({"PacketType": "9", "DriveName": "C"})");
    h.Take();
    h.Disconnect();
    h.RunFor(10 * 60000);
    EXPECT_TRUE(h.Take().empty());
    EXPECT_EQ(h.agent().NextDue(), SimAgent::kNever);  // the defragmentation finished meanwhile
}

TEST(SimAgent, UtilizationFiguresAreTheAgentsArithmetic)
{
    Harness h(99);
    h.Connect();
    h.RunFor(1000);
    // Each request takes a new sample and reports it at once, without moving the clock.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(h.Send(LR"({"PacketType": "3"})"));
    // Every sample so far was reported, so averages and peaks can be recomputed from the reports.
    double cpuSum = 0, cpuPeak = 0, memSum = 0, memPeak = 0;
    int n = 0;
    for (const Sent& s : h.Take()) {
        if (s.type != 3) continue;
        ++n;
        const double cpu = static_cast<double>(s.packet.GetInt64(L"PercentProcessorTime"));
        const double visible = static_cast<double>(s.packet.GetInt64(L"VisibleMemory"));
        const double available = static_cast<double>(s.packet.GetInt64(L"AvailableMemory"));
        // The available memory is the divisor below, so zero must be ruled out first.
        ASSERT_GT(available, 0);
        ASSERT_LT(available, visible);
        EXPECT_GE(cpu, 0);
        EXPECT_LE(cpu, 100);
        // Usage is the used memory relative to the available memory, not to the total, and may
        // exceed 100: with 8000 visible and 2000 available it is 6000 / 2000 * 100 = 300.
        const double mem = (visible - available) / available * 100.0;
        cpuSum += cpu, memSum += mem, cpuPeak = std::max(cpuPeak, cpu), memPeak = std::max(memPeak, mem);
        const auto figure = [&](const wchar_t* key) { return std::stod(Get(s.packet, key)); };
        // The figures are sent with two decimals, so rounding accounts for up to 0.005; the rest
        // allows for floating-point error.
        EXPECT_NEAR(figure(L"AverageProcessorUsage"), cpuSum / n, 0.006);
        EXPECT_NEAR(figure(L"PeakProcessorUsage"), cpuPeak, 0.006);
        EXPECT_NEAR(figure(L"AverageMemoryUsage"), memSum / n, 0.006);
        EXPECT_NEAR(figure(L"PeakMemoryUsage"), memPeak, 0.006);
        EXPECT_TRUE(std::regex_match(Get(s.packet, L"AverageMemoryUsage"), std::wregex(L"\\d+\\.\\d\\d")));
    }
    // The 30 requested reports and the two that the first pass sends.
    EXPECT_EQ(n, 32);
}

// One request and what the agent writes at once: reply types and their keys.
TEST(SimAgent, RepliesCarryTheAgentsKeys)
{
    struct Case {
        const wchar_t* request;
        // Usually the type of the request, but a request of type 1 is answered with type 2.
        std::int64_t replyType;
        Keys keys;
    };
    const Case cases[] = {
        {LR"({"PacketType": "3"})", 3, kUtilizationKeys},
        {LR"({"PacketType": "4"})", 4, kSystemInfoKeys},
        {LR"({"PacketType": "5"})", 5, {L"PacketType", L"MachineName", L"ProcessList"}},
        {LR"({"PacketType": "8"})", 8, {L"PacketType", L"MachineName", L"ProcessList"}},
        {LR"({"PacketType": "6"})", 6, {L"PacketType", L"Timestamp", L"MachineName", L"DriveList"}},
        {LR"({"PacketType": "1"})", 2, {L"Timestamp", L"MachineName", L"PacketType"}},
        {LR"({"PacketType": "11", "RemotePort": "5901", "UserID": "u-7", "ConnectionID": "c-9", "UserName": "anna"})",
         11,
         {L"PacketType", L"MachineName", L"ConnectionID", L"UserID", L"RemotePort"}},
        {LR"({"PacketType": "13", "ScanUuid": "s-1"})", 13, {L"PacketType", L"MachineName", L"ScanUuid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request, c.request + std::wcslen(c.request)));
        // A fresh agent for each request keeps state such as the collection toggle or a running
        // scan from affecting the next case.
        Harness h;
        h.Connect();
        h.RunFor(1000);
        // Drops the hello and the first reports, which have the same types as some of the replies.
        h.Take();
        EXPECT_TRUE(h.Send(c.request));
        const auto sent = h.Take();
        // The clock has not moved since the request, so a single packet here is the reply and
        // nothing that was merely due.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, c.replyType);
        EXPECT_EQ(KeysOf(sent[0].packet), c.keys);
        EXPECT_EQ(sent[0].text.substr(sent[0].text.size() - 2), L"}\n");
        if (c.keys.count(L"MachineName")) {
            EXPECT_EQ(Get(sent[0].packet, L"MachineName"), L"SIM-00042");
        }
    }
}

TEST(SimAgent, ListRowsHaveTheAgentsShape)
{
    Harness h;
    h.Connect();
    h.RunFor(20000);  // past the analyses of the first drive list
    h.Take();
    h.Send(LR"({"PacketType": "5"})");
    h.Send(LR"({"PacketType": "8"})");
    h.Send(LR"({"PacketType": "6"})");
    const auto sent = h.Take();
    // One reply per request in the order of sending. The rows below are read by these positions.
    ASSERT_EQ(Types(sent), (std::vector<std::int64_t>{5, 8, 6}));

    std::vector<Packet> processes, startup, drives;
    sent[0].packet.GetObjectList(L"ProcessList", processes);
    sent[1].packet.GetObjectList(L"ProcessList", startup);
    sent[2].packet.GetObjectList(L"DriveList", drives);
    ASSERT_GE(processes.size(), 30u);
    for (const Packet& row : processes) {
        EXPECT_EQ(KeysOf(row), (Keys{L"processName", L"processorTime", L"companyName"}));
        EXPECT_TRUE(std::regex_match(Get(row, L"processorTime"), std::wregex(L"\\d+")));
        EXPECT_NE(Get(row, L"processName"), L"Idle");
    }
    for (const Packet& row : startup) {
        // Startup rows spell ProcessName with a capital, unlike the process rows, although both
        // lists travel under the key ProcessList.
        EXPECT_EQ(KeysOf(row), (Keys{L"ProcessName", L"ProcessDescription", L"CompanyName"}));
        const std::wstring name = Get(row, L"ProcessName");
        EXPECT_EQ(name.substr(name.size() - 4), L".exe");
    }
    ASSERT_GE(drives.size(), 1u);
    EXPECT_EQ(Get(drives[0], L"VolumeName"), L"C:");
    for (const Packet& row : drives) {
        EXPECT_EQ(KeysOf(row), (Keys{L"VolumeName", L"Capacity", L"Free", L"PercentFree", L"Fragmentation"}));
        // The new request starts the analyses afresh, so no volume has a figure yet even though
        // those of the first list are over.
        EXPECT_EQ(Get(row, L"Fragmentation"), L"Analyzing...");
        EXPECT_LE(row.GetInt64(L"Free"), row.GetInt64(L"Capacity"));
        // Integer division rounds down: 1 free of 3 gives 33.
        EXPECT_EQ(row.GetInt64(L"PercentFree"), row.GetInt64(L"Free") * 100 / row.GetInt64(L"Capacity"));
    }
    EXPECT_EQ(Get(sent[2].packet, L"Timestamp"), L"");

    // Each analysis brings one more list; in the last every volume has its figure.
    h.RunFor(20000);
    std::vector<Sent> later;
    for (Sent& s : h.Take()) {
        if (s.type == 6) later.push_back(std::move(s));
    }
    // One list for each finished analysis, so a machine with three volumes sends three.
    ASSERT_EQ(later.size(), drives.size());
    std::vector<Packet> last;
    later.back().packet.GetObjectList(L"DriveList", last);
    ASSERT_EQ(last.size(), drives.size());
    for (const Packet& row : last)
        EXPECT_TRUE(std::regex_match(Get(row, L"Fragmentation"), std::wregex(L"\\d+")));
}

// The replies go 2, 1, 2 for the requests 1, 1, 2. The agent connects but no time passes, so the
// first reply shows the state it starts in.
TEST(SimAgent, CollectionToggleAlternates)
{
    Harness h;
    h.Connect();
    h.Take();
    h.Send(LR"({"PacketType": "1"})");
    h.Send(LR"({"PacketType": "1"})");
    h.Send(LR"({"PacketType": "2"})");
    const auto sent = h.Take();
    EXPECT_EQ(Types(sent), (std::vector<std::int64_t>{2, 1, 2}));
    EXPECT_NE(sent[0].text.find(L"\"Timestamp\": \"\""), std::wstring::npos);
}

// Each request is acknowledged at once, but only the first one runs. Its five results come one per
// engine in a fixed order and carry its identifier, and the end packet follows.
TEST(SimAgent, ScanSendsFiveResponsesInOrderThenEndScan)
{
    Harness h;
    h.Connect();
    h.RunFor(1000);
    h.Take();
    EXPECT_TRUE(h.Send(LR"({"PacketType": "13", "ScanUuid": "scan-1"})"));
    EXPECT_TRUE(h.Send(LR"({"PacketType": "13", "ScanUuid": "scan-2"})"));  // acknowledged, runs nothing
    h.RunFor(60000);
    std::vector<Sent> sent;
    // Heartbeats and drive lists fall due during the same minute and are not part of the scan. No
    // utilization report is due this early.
    for (Sent& s : h.Take())
        if (s.type != 0 && s.type != 6) sent.push_back(std::move(s));
    ASSERT_EQ(Types(sent), (std::vector<std::int64_t>{13, 13, 19, 19, 19, 19, 19, 21}));
    EXPECT_EQ(Get(sent[1].packet, L"ScanUuid"), L"scan-2");
    const wchar_t* const engines[] = {L"Net Boost", L"Boot List", L"Link Mend", L"Junk Sweep", L"Hive Mend"};
    for (int i = 0; i < 5; ++i) {
        // The two acknowledgements come first, so the results start at index 2.
        const Packet& r = sent[2 + i].packet;
        SCOPED_TRACE(i);
        EXPECT_EQ(Get(r, L"ScanType"), engines[i]);
        EXPECT_EQ(Get(r, L"ScanUuid"), L"scan-1");
        EXPECT_EQ(Get(r, L"finished"), L"scan");
        EXPECT_EQ(Get(r, L"MachineName"), L"SIM-00042");
        std::vector<Packet> problems;
        // The list holds at most 200 rows while ProblemCount keeps the full number: a count of 350
        // goes with 200 rows, a count of 40 with 40.
        r.GetObjectList(L"Problems", problems);
        EXPECT_EQ(static_cast<std::int64_t>(problems.size()),
                  std::min<std::int64_t>(r.GetInt64(L"ProblemCount"), 200));
        // The agent turns every backslash of an engine's result into a slash.
        EXPECT_EQ(sent[2 + i].text.find(L'\\'), std::wstring::npos);
    }
    // The end packet is held back for at least a second after the last result.
    EXPECT_GE(sent[7].at - sent[6].at, 1000);
    EXPECT_EQ(KeysOf(sent[7].packet), (Keys{L"PacketType", L"ScanUuid"}));

    // CHECK_SCAN with nothing pending repeats the last response exactly.
    EXPECT_TRUE(h.Send(LR"({"PacketType": "14"})"));
    const auto again = h.Take();
    ASSERT_EQ(again.size(), 1u);
    // Index 6 is the fifth engine's result; the end packet after it is not what gets repeated.
    EXPECT_EQ(again[0].text, sent[6].text);
}

TEST(SimAgent, StopScanEndsTheSequence)
{
    Harness h;
    h.Connect();
    h.RunFor(1000);
    EXPECT_TRUE(h.Send(LR"({"PacketType": "13", "ScanUuid": "s"})"));
    // A stop has no reply of its own, hence false.
    EXPECT_FALSE(h.Send(LR"({"PacketType": "15"})"));
    h.Take();
    // A full scan ends within this time, as the test above shows, so a missing result means that
    // the sequence was stopped and not that it is still to come.
    h.RunFor(60000);
    for (const Sent& s : h.Take()) EXPECT_TRUE(s.type == 0 || s.type == 6) << s.type;
}

TEST(SimAgent, FixIsAnsweredWithTheProblemAndItsOutcome)
{
    Harness h;
    h.Connect();
    h.RunFor(1000);
    EXPECT_FALSE(h.Send(LR"({"PacketType": "14"})"));  // nothing sent yet: nothing to repeat
    h.Take();
    EXPECT_TRUE(h.Send(
        LR"({"PacketType": "16", "FixType": "Boot List", "FixUuid": "f-1", "Problems": [{"Location": "HKCU", "Name": "Old", "Program": "C:/Old/old.exe"}, {"Location": "HKLM", "Name": "Other"}]})"));
    // The fix is accepted but has not run yet. A check now gets a short packet marked as pending
    // instead of a repeated result.
    EXPECT_TRUE(h.Send(LR"({"PacketType": "14"})"));
    auto sent = h.Take();
    // This is the reply to the check; accepting the fix wrote nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(KeysOf(sent[0].packet), (Keys{L"PacketType", L"ScanType", L"MachineName", L"finished"}));
    EXPECT_EQ(Get(sent[0].packet, L"ScanType"), L"Boot List");
    EXPECT_EQ(Get(sent[0].packet, L"finished"), L"pending");

    h.RunFor(5000);
    sent = h.Take();
    std::vector<Sent> fixes;
    for (Sent& s : sent)
        if (s.type == 20) fixes.push_back(std::move(s));
    ASSERT_EQ(fixes.size(), 1u);
    const Packet& r = fixes[0].packet;
    // The answer takes over the fields of the problem and adds the result, the detail and the
    // fix's own identifiers.
    EXPECT_EQ(KeysOf(r), (Keys{L"Location", L"Name", L"Program", L"Result", L"Detail", L"finished",
                               L"PacketType", L"FixType", L"FixUuid", L"MachineName"}));
    EXPECT_EQ(Get(r, L"Name"), L"Old");  // the first problem only
    EXPECT_EQ(Get(r, L"FixType"), L"Boot List");
    EXPECT_EQ(Get(r, L"FixUuid"), L"f-1");
    EXPECT_EQ(Get(r, L"finished"), L"fix");

    // With the fix finished the same check repeats the stored answer, character for character.
    EXPECT_TRUE(h.Send(LR"({"PacketType": "14"})"));
    sent = h.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, fixes[0].text);
}

// Engine names must match exactly: "boot list" is refused although "Boot List" is an engine.
// Running on for 30 s makes sure that no answer comes late.
TEST(SimAgent, FixesTheAgentCannotRunAreNeverAnswered)
{
    for (const wchar_t* request : {LR"({"PacketType": "16", "FixType": "No Such Engine", "FixUuid": "f"})",
                                   LR"({"PacketType": "16", "FixType": "boot list", "FixUuid": "f"})"}) {
        Harness h;
        h.Connect();
        h.RunFor(1000);
        EXPECT_FALSE(h.Send(request));
        h.RunFor(30000);
        for (const Sent& s : h.Take()) EXPECT_NE(s.type, 20);
    }
    // Refused while a scan runs.
    Harness h;
    h.Connect();
    h.RunFor(1000);
    h.Send(LR"({"PacketType": "13", "ScanUuid": "s"})");
    // The engine name is a valid one here, so the refusal comes from the running scan. The
    // following minute shows that the fix is not kept for later either.
    EXPECT_FALSE(h.Send(LR"({"PacketType": "16", "FixType": "Junk Sweep", "FixUuid": "f"})"));
    h.RunFor(60000);
    for (const Sent& s : h.Take()) EXPECT_NE(s.type, 20);
}

TEST(SimAgent, DefragmentationCompletesLaterAndChecksRepeatIt)
{
    Harness h;
    h.Connect();
    h.RunFor(1000);
    h.Take();
    EXPECT_FALSE(h.Send(LR"({"PacketType": "22", "DriveName": "C"})"));  // nothing finished yet
    // True means that the request was accepted. The packet of type 10 follows when the work is
    // done.
    EXPECT_TRUE(h.Send(LR"({"PacketType": "9", "DriveName": "C"})"));
    EXPECT_TRUE(h.Take().empty());
    // Long enough for the defragmentation to finish; the other packets of that time are filtered
    // out below.
    h.RunFor(200000);
    std::vector<Sent> done;
    for (Sent& s : h.Take())
        if (s.type == 10) done.push_back(std::move(s));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(KeysOf(done[0].packet), (Keys{L"PacketType", L"DriveName", L"Timestamp", L"MachineName"}));
    EXPECT_EQ(Get(done[0].packet, L"DriveName"), L"C");

    // Moves the clock on, so that a timestamp taken at the moment of the check would differ from
    // that of the completion.
    h.RunFor(5000);
    h.Take();
    // The colon makes no difference when the drive is looked up, so this finds the completion
    // requested as "C".
    EXPECT_TRUE(h.Send(LR"({"PacketType": "22", "DriveName": "C:"})"));
    EXPECT_FALSE(h.Send(LR"({"PacketType": "22", "DriveName": "c"})"));  // letters are case-sensitive
    const auto checks = h.Take();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(Get(checks[0].packet, L"DriveName"), L"C:");                              // as received
    EXPECT_EQ(Get(checks[0].packet, L"Timestamp"), Get(done[0].packet, L"Timestamp"));  // of the completion

    // A new request for the letter forgets the earlier completion.
    h.Send(LR"({"PacketType": "9", "DriveName": "C"})");
    // The new run has not finished, and the old completion must not be reported in its place.
    EXPECT_FALSE(h.Send(LR"({"PacketType": "22", "DriveName": "C"})"));
}

// The end of the old session is written before the start of the new one. The order matters to a
// receiver that keeps one session per machine.
TEST(SimAgent, ANewRemoteDesktopSessionEndsTheRunningOne)
{
    Harness h;
    h.Connect();
    h.Take();
    h.Send(
        LR"({"PacketType": "11", "RemotePort": "5901", "UserID": "u-1", "ConnectionID": "c-1", "UserName": "anna"})");
    h.RunFor(5000);  // the viewer starts and signals the agent
    h.Take();
    h.Send(
        LR"({"PacketType": "11", "RemotePort": "5902", "UserID": "u-2", "ConnectionID": "c-2", "UserName": "bob"})");
    auto sent = h.Take();
    ASSERT_EQ(Types(sent), (std::vector<std::int64_t>{12, 11}));
    EXPECT_EQ(KeysOf(sent[0].packet), (Keys{L"PacketType", L"ConnectionID", L"UserID"}));
    // The end packet mixes both requests: the connection is that of the session being ended, the
    // user is the one who asked for the new session.
    EXPECT_EQ(Get(sent[0].packet, L"ConnectionID"), L"c-1");
    EXPECT_EQ(Get(sent[0].packet, L"UserID"), L"u-2");
    EXPECT_EQ(Get(sent[1].packet, L"RemotePort"), L"5902");

    // Stopping says nothing; the next start then has no session to end.
    EXPECT_FALSE(h.Send(LR"({"PacketType": "12"})"));
    h.Send(
        LR"({"PacketType": "11", "RemotePort": "5903", "UserID": "u-3", "ConnectionID": "c-3", "UserName": "cy"})");
    EXPECT_EQ(Types(h.Take()), (std::vector<std::int64_t>{11}));
}

// Besides types that go from the agent to the console, the list has an unknown number, a packet
// without a type and text that is no packet at all. All are dropped without a reply, and the
// connection state is not needed to see it: nothing is written.
TEST(SimAgent, PacketsTheAgentOnlySendsAreIgnored)
{
    Harness h;
    h.Connect();
    h.Take();
    for (const wchar_t* request :
         {LR"({"PacketType": "0"})", LR"({"PacketType": "10"})", LR"({"PacketType": "17"})",
          LR"({"PacketType": "19"})", LR"({"PacketType": "21"})", LR"({"PacketType": "23"})",
          LR"({"PacketType": "-1"})", LR"({"MachineName": "x"})", L"garbage"}) {
        EXPECT_FALSE(h.Send(request));
    }
    EXPECT_TRUE(h.Take().empty());
}

TEST(SimAgent, MachinesDifferBySeedAndStayTheSameWithin)
{
    const auto systemInfo = [](std::uint64_t seed) {
        // Each seed gets its own agent, asked twice, so the name must stay the same within one
        // machine.
        Harness h(seed);
        h.Connect();
        h.Take();
        h.Send(LR"({"PacketType": "4"})");
        h.Send(LR"({"PacketType": "4"})");
        const auto sent = h.Take();
        EXPECT_EQ(Get(sent[0].packet, L"ComputerName"), Get(sent[1].packet, L"ComputerName"));
        return Get(sent[0].packet, L"ComputerName");
    };
    std::set<std::wstring> names;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) names.insert(systemInfo(seed));
    // Names are drawn from the seed and two may coincide, so one repetition among the 20 is
    // allowed.
    EXPECT_GE(names.size(), 19u);
}

}  // namespace
}  // namespace loadgen
