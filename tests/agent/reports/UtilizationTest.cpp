/*
 * Tests utilization sampling and the timing of reports and heartbeats against a fake host. Time is
 * a millisecond count handed to each pass, so minutes go by without waiting. Fixture keeps the
 * timers, the collected samples and the first-report flag between passes; DoPeriodicWork updates
 * them, and FakeHost records what was queried, sent, dispatched or dropped. The sample calculation
 * and the packet builders are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilization.h"

using namespace agent;

namespace {

// Records what the periodic work does; the clock is the `now` each test passes in.
class FakeHost : public UtilizationHost {
public:
    // The order is processor percent, available memory, visible memory. These defaults give a
    // memory sample of 300 percent.
    UtilizationSample next{25, 2000000, 8000000};
    bool connected = false;
    // Any call to Send is recorded, even when this is negative and stands for a failed send.
    int sendResult = 100;
    int queries = 0;
    std::vector<std::int64_t> sentTypes;
    std::vector<Packet> sent;
    std::vector<std::int64_t> dispatched;
    int drops = 0;

    UtilizationSample QuerySample() override
    {
        ++queries;
        return next;
    }
    bool IsConnected() override { return connected; }
    int Send(const Packet& packet) override
    {
        sent.push_back(packet);
        sentTypes.push_back(packet.GetInt64(L"PacketType"));
        return sendResult;
    }
    void Dispatch(std::int64_t type, const Packet&) override { dispatched.push_back(type); }
    void DropConnection() override
    {
        ++drops;
        // Clearing the flag lets the rest of the same pass see the loss, so no heartbeat follows a
        // failed report.
        connected = false;
    }
    std::wstring Timestamp() override { return L"Wed Jan 02 02:03:55 1980"; }
    std::wstring MachineName() override { return L"M1"; }
};

struct Fixture {
    ProcessorUtilization processor;
    MemoryUtilization memory;
    std::int32_t lastSample = 0;
    std::int32_t lastReport = 0;
    bool firstReport = true;
    FakeHost host;
    // Refers to the four members above, so they show what a pass changed. A copied Fixture would
    // still work on the original's members.
    UtilizationState state{processor, memory, lastSample, lastReport};

    void Pass(std::int32_t now) { DoPeriodicWork(now, firstReport, state, host); }
    // Passes once a second from `from` to `to` inclusive.
    void PassEverySecond(std::int32_t from, std::int32_t to)
    {
        // The counter goes one step past the end, so the end must be at least 1000 below
        // INT32_MAX.
        for (std::int32_t t = from; t <= to; t += 1000) Pass(t);
    }
};

std::wstring Value(const Packet& p, const wchar_t* key)
{
    std::wstring v;
    (void)p.GetString(key, v);  // absent: empty
    return v;
}

// Used memory is divided by available memory, not by the visible total: (8000000 - 2000000) /
// 2000000 gives 300 percent, so results above 100 are normal.
TEST(Utilization, MemorySampleDividesByAvailableMemory)
{
    struct Case {
        std::uint32_t visible, available;
        bool ok;
        double percent;
    } cases[] = {
        {8000000, 2000000, true, 300.0},
        {4000000, 4000000, true, 0.0},
        {4000000, 3000000, true, 100.0 / 3.0},
        {4000000, 0, false, 0.0},  // no finite value: not a sample
        {0, 0, false, 0.0},
    };
    for (const Case& c : cases) {
        double percent = -1;
        EXPECT_EQ(MemorySample(UtilizationSample{0, c.available, c.visible}, percent), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(percent, c.percent);
        }
    }
}

TEST(Utilization, AveragesAndPeaksCoverEverySample)
{
    ProcessorUtilization cpu;
    // The average is 60 / 3 = 20.00. The peak sits in the middle, so taking the first or last
    // sample would not pass.
    for (double s : {10.0, 30.0, 20.0}) cpu.AddSample(s);
    MemoryUtilization zero;
    zero.AddSample(0);
    const Packet p = BuildUtilizationPacket(UtilizationSample{20, 2000000, 8000000}, L"T", L"M1", cpu, zero);
    EXPECT_EQ(Value(p, L"AverageProcessorUsage"), L"20.00");
    EXPECT_EQ(Value(p, L"PeakProcessorUsage"), L"30.00");
    EXPECT_EQ(Value(p, L"PeakMemoryUsage"), L"0.00");
    EXPECT_EQ(Value(p, L"AverageMemoryUsage"), L"0.00");
}

TEST(Utilization, PacketTextListsKeysInTheWireOrder)
{
    ProcessorUtilization cpu;
    cpu.AddSample(25);
    MemoryUtilization mem;
    mem.AddSample(300);
    const Packet p = BuildUtilizationPacket(UtilizationSample{25, 2000000, 8000000},
                                            L"Wed Jan 02 02:03:55 1980", L"M1", cpu, mem);
    // Averages and peaks carry two decimals, while the current readings are written as whole
    // numbers.
    EXPECT_EQ(p.ToText(),
              L"{\"PeakMemoryUsage\": \"300.00\", \"AverageMemoryUsage\": \"300.00\", "
              L"\"PeakProcessorUsage\": \"25.00\", \"AverageProcessorUsage\": \"25.00\", "
              L"\"AvailableMemory\": \"2000000\", \"VisibleMemory\": \"8000000\", "
              L"\"PercentProcessorTime\": \"25\", \"Timestamp\": \"Wed Jan 02 02:03:55 1980\", "
              L"\"MachineName\": \"M1\", \"PacketType\": \"3\"}\n");
    EXPECT_EQ(BuildHeartbeatPacket(L"M1").ToText(), L"{\"MachineName\": \"M1\", \"PacketType\": \"0\"}\n");
}

TEST(Utilization, ZeroAvailableMemoryNeverPutsANonFiniteValueOnTheWire)
{
    Fixture f;
    f.host.connected = true;
    f.host.next = UtilizationSample{5, 0, 8000000};
    f.Pass(1000);
    ASSERT_FALSE(f.host.sent.empty());
    // The unusable sample is left out of the count, and with no samples at all the average and
    // peak must still be written as 0.00.
    EXPECT_EQ(f.memory.Count(), 0u);
    EXPECT_EQ(Value(f.host.sent[0], L"AverageMemoryUsage"), L"0.00");
    EXPECT_EQ(Value(f.host.sent[0], L"PeakMemoryUsage"), L"0.00");
    EXPECT_EQ(Value(f.host.sent[0], L"AvailableMemory"), L"0");
}

TEST(PeriodicWork, FirstConnectedPassSendsReportThenFirstSetThenHeartbeat)
{
    Fixture f;
    f.host.connected = true;
    // Only 1500 ms have passed since the zeroed timers, so it is the first-report flag and not the
    // elapsed time that makes this report due.
    f.Pass(1500);
    EXPECT_EQ(f.host.sentTypes, (std::vector<std::int64_t>{3, 0}));
    EXPECT_EQ(f.host.dispatched, (std::vector<std::int64_t>{4, 3, 5, 6}));
    EXPECT_FALSE(f.firstReport);
    EXPECT_EQ(f.lastReport, 1500);

    // Then a sample and heartbeat only once more than a minute has passed, a report after ten.
    f.PassEverySecond(2500, 61500);
    EXPECT_EQ(f.host.sentTypes, (std::vector<std::int64_t>{3, 0}));
    // The pass at 61500 was exactly 60000 ms after the first one, which is not enough; one
    // millisecond more is.
    f.Pass(61501);
    EXPECT_EQ(f.host.sentTypes, (std::vector<std::int64_t>{3, 0, 0}));
    // The last pass here is at 600501, which is 599001 ms after the report at 1500, so no second
    // report is due yet.
    f.PassEverySecond(62501, 601500);
    const std::size_t beforeReport = std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 3);
    EXPECT_EQ(beforeReport, 1u);
    f.PassEverySecond(602501, 662501);
    EXPECT_EQ(std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 3), 2);
    EXPECT_EQ(f.host.dispatched.size(), 4u);  // the first set is sent once only
}

TEST(PeriodicWork, WhileDisconnectedWithAReportDueEveryPassTakesASample)
{
    Fixture f;
    f.PassEverySecond(1000, 60000);  // 60 passes
    EXPECT_EQ(f.host.queries, 60);
    EXPECT_TRUE(f.host.sent.empty());
    // These samples leave the minute timer alone, which is why each pass takes another one.
    EXPECT_EQ(f.lastSample, 0);

    f.host.connected = true;
    f.host.next.processor = 85;
    f.Pass(61000);
    ASSERT_EQ(f.host.sentTypes.front(), 3);
    // 60 samples of 25 and one of 85 weigh the disconnected minute heavily.
    EXPECT_EQ(Value(f.host.sent.front(), L"AverageProcessorUsage"), L"25.98");
    EXPECT_EQ(Value(f.host.sent.front(), L"PeakProcessorUsage"), L"85.00");
}

TEST(PeriodicWork, ReconnectFiveMinutesAfterAReportWaitsForTheTenMinutes)
{
    Fixture f;
    f.host.connected = true;
    f.Pass(1000);  // report at 1000
    f.host.connected = false;
    f.PassEverySecond(2000, 301000);
    // Disconnected but no report due: one sample a minute, nothing sent.
    EXPECT_EQ(f.host.queries, 1 + 4);
    EXPECT_EQ(f.host.sent.size(), 2u);
    f.host.connected = true;
    // The last pass, at 601000, is exactly 600000 ms after the report and must not send another.
    // Reconnecting alone does not make one due.
    f.PassEverySecond(302000, 601000);
    EXPECT_EQ(std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 3), 1);
    f.PassEverySecond(602000, 662000);
    EXPECT_EQ(std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 3), 2);
}

TEST(PeriodicWork, KeepsItsMinuteAndTenMinutesWhenTheClockWraps)
{
    Fixture f;
    f.host.connected = true;
    const std::int32_t start = INT32_MAX - 300000;  // about 24.8 days after the process started
    f.Pass(start);
    ASSERT_EQ(f.host.sentTypes, (std::vector<std::int64_t>{3, 0}));
    // Passes once a second across the wrap from INT32_MAX to INT32_MIN.
    std::int32_t t = start;
    // The count wraps on the 301st step, and 661 steps go on past the ten minutes, so both
    // intervals are measured across the jump to negative values.
    for (int i = 0; i < 661; ++i) {
        // The addition is done unsigned because signed overflow is undefined in C++.
        t = static_cast<std::int32_t>(static_cast<std::uint32_t>(t) + 1000u);
        f.Pass(t);
    }
    ASSERT_LT(t, 0);
    EXPECT_EQ(std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 3), 2);   // at 10 min + 1 s
    EXPECT_EQ(std::count(f.host.sentTypes.begin(), f.host.sentTypes.end(), 0), 11);  // a heartbeat a minute
}

TEST(PeriodicWork, FailedPeriodicSendDropsTheConnectionOnce)
{
    Fixture f;
    f.host.connected = true;
    f.host.sendResult = -1;
    f.Pass(1000);
    EXPECT_EQ(f.host.drops, 1);
    EXPECT_EQ(f.host.sentTypes, (std::vector<std::int64_t>{3}));  // no heartbeat after the drop
    EXPECT_FALSE(f.firstReport);                                  // cleared whatever the send returned
    EXPECT_EQ(f.host.dispatched.size(), 4u);

    // A reconnect does not bring the first set again; a failed heartbeat drops too.
    f.host.connected = true;
    // This is 61000 ms after the first pass, so the minute is over and a heartbeat is due, but the
    // ten minutes are not.
    f.Pass(62000);
    EXPECT_EQ(f.host.drops, 2);
    EXPECT_EQ(f.host.dispatched.size(), 4u);
}

TEST(PeriodicWork, OnDemandReportAddsASampleWithoutTouchingTheTimers)
{
    Fixture f;
    f.host.connected = true;
    f.Pass(1000);
    f.host.next.processor = 55;
    // The sample of 55 joins the 25 from the first pass, which gives (25 + 55) / 2 = 40.00. Both
    // timers stay at 1000, so a report on demand does not delay the periodic one.
    SendUtilizationReport(f.state, f.host);
    EXPECT_EQ(f.lastSample, 1000);
    EXPECT_EQ(f.lastReport, 1000);
    EXPECT_EQ(f.processor.Count(), 2u);
    EXPECT_EQ(Value(f.host.sent.back(), L"AverageProcessorUsage"), L"40.00");
}

}  // namespace
