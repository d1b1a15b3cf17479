/*
 * Drives an AlertEngine with samples, drive lists, scan reports, presence changes and ticks, then
 * checks the alerts in a real SQLite store and the events on the bus. Results are read right after
 * a call, so evaluation has to finish within it; webhooks need the io_context, which runs on a
 * thread of its own. AddRule also builds the engine, so it has to come before any helper that
 * feeds it. A table of cases covers five rule kinds; the other tests cover disabling, restarts,
 * malformed input and webhooks.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestHttpServer.h"
#include "console/AlertEngine.h"
#include "console/Clock.h"
#include "console/EventBus.h"
#include "console/Store.h"

namespace console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr std::int64_t kMinute = 60000;

// A real SQLite store in a temporary folder, an engine on it, and the live events it published.
class AlertEngineTest : public ::testing::Test {
public:
    // Order matters: the store must exist before the device can be added, and the io thread starts
    // last. The engine is left out here so that a test can still change config_ before its first
    // AddRule.
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
        // literal.
        char pattern[] = "/tmp/console-alerts-XXXXXX";
        folder_ = mkdtemp(pattern);
        std::string error;
        store_ = Store::Open("sqlite:console.db", folder_, error);
        ASSERT_TRUE(store_) << error;
        device_ = store_->UpsertDevice("PC-1", Admission::kAdmitted, NowMs()).id;
        events_.Subscribe([this](const json& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(e);
        });
        config_.webhookTimeoutSeconds = 1;
        config_.webhookRetries = 0;
        // run() would return at once with nothing queued; the work guard in work_ keeps it going
        // until TearDown.
        io_thread_ = std::thread([this] { io_.run(); });
    }
    // Takes things down against their dependencies: the engine first, since it uses io_ and the
    // store; then the io_context is stopped and its thread joined, so no handler is left running
    // when the store closes; the folder goes last, when the database is no longer in use.
    void TearDown() override
    {
        engine_.reset();
        work_.reset();
        io_.stop();
        io_thread_.join();
        store_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Saves the rule and tells the engine that the rules changed. The returned copy carries the id
    // the store gave it, which tests compare with events or use to save the rule again.
    AlertRule AddRule(RuleKind kind, double threshold, int count, const std::string& webhook = "")
    {
        AlertRule rule;
        rule.name = std::string(RuleKindName(kind)) + " rule";
        rule.kind = kind;
        rule.threshold = threshold;
        rule.count = count;
        rule.webhook = webhook;
        rule = store_->SaveRule(rule);
        if (!engine_) engine_ = std::make_unique<AlertEngine>(io_, *store_, events_, config_);
        engine_->RulesChanged();
        return rule;
    }

    // OnSample receives no figures, so the sample has to be in the store before the call. Times
    // count up from 1001, which gives the samples made here a distinct place in newest-first
    // order.
    void Sample(double cpu, double memory)
    {
        console::Sample s;
        s.at = ++sampleTime_;
        s.cpuAverage = cpu;
        s.memoryAverage = memory;
        store_->AddSample(device_, s);
        engine_->OnSample(device_, "PC-1");
    }
    static json Drive(const std::string& name, const json& percentFree)
    {
        return json{{"VolumeName", name}, {"PercentFree", percentFree}};
    }
    void Drives(const json& rows) { engine_->OnDriveList(device_, "PC-1", json{{"DriveList", rows}}); }
    // Stores the report under a kind that includes the engine name, so that the latest report of
    // one engine does not replace another's. A clean "Net Boost" can then leave an alert raised by
    // "Junk Sweep" open.
    void Scan(const std::string& engine, const json& body)
    {
        json report = body;
        report["ScanType"] = engine;
        report["finished"] = "scan";
        store_->PutReport(device_, {"scan/" + engine, NowMs(), report.dump()});
        engine_->OnScanReport(device_, "PC-1", report);
    }
    void Presence(bool online, std::int64_t at)
    {
        store_->SetOnline(device_, online, "s1", "127.0.0.1", at);
        engine_->OnPresence(device_, "PC-1", online, at);
    }
    void Tick(std::int64_t at) { engine_->Tick(at); }

    std::vector<Alert> OpenAlerts(std::int64_t device)
    {
        std::int64_t total = 0;
        return store_->ListAlerts(true, device, 0, 100, &total);
    }
    std::vector<json> Events(const std::string& type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<json> out;
        for (const auto& e : seen_)
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }

protected:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::thread io_thread_;
    std::string folder_;
    std::unique_ptr<Store> store_;
    EventBus events_;
    Config config_;
    std::unique_ptr<AlertEngine> engine_;
    std::int64_t device_ = 0;
    std::int64_t sampleTime_ = 1000;
    std::mutex mutex_;
    std::vector<json> seen_;
};

// One input to the engine and whether the alert is open afterwards.
struct Step {
    const char* what;
    std::function<void(AlertEngineTest&)> act;
    bool open;
    const char* detailHas = "";
};
// One rule and the steps fed to one engine in order; a step's expected result depends on those
// before it.
struct Case {
    const char* name;
    RuleKind kind;
    double threshold;
    int count;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failing
// parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class RuleCases : public AlertEngineTest, public ::testing::WithParamInterface<Case> {};

// Far ahead of the wall clock, so that no device's last packet is later.
const std::int64_t kT0 = 4'000'000'000'000;

// Builds the table. The helpers return closures that capture their arguments by value, since the
// steps run after this function and its locals are gone.
std::vector<Case> Cases()
{
    // CPU case, limit 80 and count 3: the third 90 opens, 99 keeps it open, and 80 closes because
    // the value must be above the limit. After that, 95 needs three reports again. In the memory
    // case the 60 between two 75s restarts the count.
    auto sample = [](double cpu, double memory) {
        return [=](AlertEngineTest& t) { t.Sample(cpu, memory); };
    };
    // Limit 10: 5% free opens, exactly 10% closes. Rows with unreadable figures and an empty list
    // leave the alert as it is. Without a percentage the share is worked out, 50 free of 1000
    // being 5%.
    auto drives = [](json rows) { return [=](AlertEngineTest& t) { t.Drives(rows); }; };
    // Limit 2, compared per engine: a count of 2 is quiet, 7 opens. The alert closes when Junk
    // Sweep itself reports 1. Three entries in Problems count as 3 when no ProblemCount is given.
    auto scan = [](const char* engine, json body) {
        return [=](AlertEngineTest& t) { t.Scan(engine, body); };
    };
    auto presence = [](bool online, std::int64_t at) {
        return [=](AlertEngineTest& t) { t.Presence(online, at); };
    };
    // With a 5-minute rule, kT0 + 5 minutes is not yet longer, and one second more opens. The
    // second absence starts at minute 62, so minute 63 is 1 minute in and minute 68 is 6.
    auto tick = [](std::int64_t at) { return [=](AlertEngineTest& t) { t.Tick(at); }; };
    using D = AlertEngineTest;
    return {
        {"CpuThreeInARow",
         RuleKind::kCpu,
         80,
         3,
         {{"90", sample(90, 10), false},
          {"90 90", sample(90, 10), false},
          {"90 90 90", sample(90, 10), true, "processor average above 80% for 3 reports"},
          {"still above", sample(99, 10), true},
          {"at the threshold closes", sample(80, 10), false},
          {"above once: the row starts again", sample(95, 10), false},
          {"twice", sample(95, 10), false},
          {"three times", sample(95, 10), true, "last 95%"}}},
        {"MemoryTwoInARow",
         RuleKind::kMemory,
         70,
         2,
         {{"75", sample(99, 75), false},
          {"below breaks the row", sample(99, 60), false},
          {"75", sample(99, 75), false},
          {"76", sample(99, 76), true, "memory average"},
          {"processor does not matter", sample(0, 71), true},
          {"50 closes", sample(99, 50), false}}},
        {"DiskFree",
         RuleKind::kDiskFree,
         10,
         1,
         {{"all above", drives({D::Drive("C:\\", "50"), D::Drive("D:\\", "20")}), false},
          {"one below", drives({D::Drive("C:\\", "50"), D::Drive("D:\\", "5")}), true, "D:\\ 5% free"},
          {"unreadable figures change nothing",
           drives({D::Drive("C:\\", "abc"), D::Drive("D:\\", json::object()), D::Drive("E:\\", "-3"),
                   json{{"VolumeName", "H:\\"}, {"Capacity", "x"}, {"Free", "y"}, {"PercentFree", "z"}}}),
           true},
          {"empty list changes nothing", drives(json::array()), true},
          {"at the threshold closes", drives({D::Drive("C:\\", "50"), D::Drive("D:\\", "10")}), false},
          {"empty drive (no capacity) is left out",
           drives({D::Drive("C:\\", "50"),
                   json{{"VolumeName", "F:\\"}, {"Capacity", "0"}, {"Free", "0"}, {"PercentFree", "0"}}}),
           false},
          {"share from free and capacity when the percentage is missing",
           drives({json{{"VolumeName", "G:\\"}, {"Capacity", "1000"}, {"Free", "50"}}}), true,
           "G:\\ 5% free"},
          {"numbers as JSON numbers", drives({json{{"VolumeName", "G:\\"}, {"PercentFree", 40}}}), false}}},
        {"ScanFindingsPerEngine",
         RuleKind::kScanFindings,
         2,
         1,
         {{"at the threshold", scan("Net Boost", {{"ProblemCount", "2"}}), false},
          {"above", scan("Junk Sweep", {{"ProblemCount", "7"}}), true, "Junk Sweep 7"},
          {"another engine clean keeps it open", scan("Net Boost", {{"ProblemCount", "0"}}), true},
          {"unreadable count changes nothing", scan("Junk Sweep", {{"ProblemCount", "many"}}), true},
          {"the engine that opened it is clean", scan("Junk Sweep", {{"ProblemCount", "1"}}), false},
          {"count from the list when none is stated",
           scan("Hive Mend", {{"Problems", json::array({json::object(), json::object(), json::object()})}}),
           true, "Hive Mend 3"}}},
        {"OfflineFiveMinutes",
         RuleKind::kOffline,
         0,
         5,
         {{"goes offline", presence(false, kT0), false},
          {"4 minutes", tick(kT0 + 4 * kMinute), false},
          {"exactly 5 minutes is not longer", tick(kT0 + 5 * kMinute), false},
          {"past 5 minutes", tick(kT0 + 5 * kMinute + 1000), true, "offline for more than 5 minutes"},
          {"later ticks", tick(kT0 + 60 * kMinute), true},
          {"back online closes", presence(true, kT0 + 61 * kMinute), false},
          {"offline again", presence(false, kT0 + 62 * kMinute), false},
          {"counted from the new absence", tick(kT0 + 63 * kMinute), false},
          {"and opens again", tick(kT0 + 68 * kMinute), true}}},
    };
}

// Runs one case and checks the store after each step, then compares the totals of published
// events, which would expose an alert announced again on every report.
TEST_P(RuleCases, OpensAndClosesAtTheRightReport)
{
    const Case& c = GetParam();
    AddRule(c.kind, c.threshold, c.count);
    int transitions = 0;
    bool wasOpen = false;
    for (const Step& step : c.steps) {
        step.act(*this);
        const auto open = OpenAlerts(device_);
        ASSERT_LE(open.size(), 1u) << step.what;
        EXPECT_EQ(open.size() == 1, step.open) << step.what;
        if (step.open && !open.empty()) {
            EXPECT_NE(open[0].detail.find(step.detailHas), std::string::npos)
                << step.what << ": " << open[0].detail;
        }
        // Counts changes in the expected state. The CPU case goes closed, open, closed, open: 3
        // transitions, matched by 2 openings and 1 closing, with a difference of 1 because it ends
        // open.
        transitions += step.open != wasOpen;
        wasOpen = step.open;
    }
    // Every opening and closing was published once, never one per report.
    const int opened = static_cast<int>(Events("alert.opened").size());
    const int closed = static_cast<int>(Events("alert.closed").size());
    EXPECT_EQ(opened + closed, transitions);
    EXPECT_EQ(opened - closed, wasOpen ? 1 : 0);
    std::int64_t total = 0;
    // nullopt lists open and closed alerts alike. Reopening must add a new row instead of reviving
    // the old one, so rows equal openings.
    EXPECT_EQ(store_->ListAlerts(std::nullopt, device_, 0, 100, &total).size(),
              static_cast<std::size_t>(opened));
}

// Names each instance after its case, so a case name must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Kinds, RuleCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(AlertEngineTest, EventsNameTheDeviceAndRuleAndEachDeviceHasItsOwnAlert)
{
    const auto rule = AddRule(RuleKind::kCpu, 50, 1);
    const auto other = store_->UpsertDevice("PC-2", Admission::kAdmitted, NowMs()).id;
    Sample(90, 0);
    // The alert is already open, so this second high sample must add no event; the two counted
    // below are one per device.
    Sample(91, 0);
    console::Sample s;
    s.at = 5;
    s.cpuAverage = 99;
    store_->AddSample(other, s);
    engine_->OnSample(other, "PC-2");
    EXPECT_EQ(OpenAlerts(device_).size(), 1u);
    EXPECT_EQ(OpenAlerts(other).size(), 1u);
    const auto opened = Events("alert.opened");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0]["deviceId"], device_);
    EXPECT_EQ(opened[0]["alert"]["device"], "PC-1");
    EXPECT_EQ(opened[0]["alert"]["ruleId"], rule.id);
    EXPECT_EQ(opened[0]["alert"]["rule"], rule.name);
    EXPECT_EQ(opened[0]["alert"]["kind"], "cpu");
    EXPECT_EQ(opened[1]["alert"]["device"], "PC-2");
}

TEST_F(AlertEngineTest, DisabledRuleClosesItsAlertsAndNoLongerOpens)
{
    auto rule = AddRule(RuleKind::kCpu, 50, 1);
    Sample(90, 0);
    ASSERT_EQ(OpenAlerts(device_).size(), 1u);
    rule.enabled = false;
    store_->SaveRule(rule);
    // The alert has to close on this call, with no new sample arriving.
    engine_->RulesChanged();
    EXPECT_TRUE(OpenAlerts(device_).empty());
    ASSERT_EQ(Events("alert.closed").size(), 1u);
    EXPECT_EQ(Events("alert.closed")[0]["reason"], "rule disabled");
    Sample(95, 0);
    EXPECT_TRUE(OpenAlerts(device_).empty());
}

TEST_F(AlertEngineTest, OfflineBeforeStartCountsFromTheStartAndSkipsPendingDevices)
{
    store_->SetOnline(device_, false, "", "", 1000);  // silent since long before the server started
    const auto pending = store_->UpsertDevice("NEW-PC", Admission::kPending, 1000).id;
    AddRule(RuleKind::kOffline, 0, 10);
    // kT0 is decades after the device's last packet at 1000 ms, yet the first tick must open
    // nothing. The absence is counted from here, and 11 minutes later it exceeds the limit of 10.
    engine_->Tick(kT0);
    EXPECT_TRUE(OpenAlerts(device_).empty()) << "a restart alone raises nothing";
    engine_->Tick(kT0 + 11 * kMinute);
    EXPECT_EQ(OpenAlerts(device_).size(), 1u);
    // By the next tick this device has been away for three times the limit, but it is still
    // pending, so no alert is expected.
    engine_->OnPresence(pending, "NEW-PC", false, kT0);
    engine_->Tick(kT0 + 30 * kMinute);
    EXPECT_TRUE(OpenAlerts(pending).empty());
}

TEST_F(AlertEngineTest, HostileReportsDoNotCrashOrOpenAnything)
{
    AddRule(RuleKind::kDiskFree, 10, 1);
    // With threshold 0, a count of 1 misread from any of these bodies would open an alert.
    AddRule(RuleKind::kScanFindings, 0, 1);
    const std::vector<json> bodies = {
        json(),
        json("text"),
        json::array({1, 2}),
        json{{"DriveList", "not a list"}},
        json{{"DriveList", "[{\"VolumeName\": broken"}},
        json{{"DriveList", json{{"a", 1}}}},
        json{{"DriveList", json::array({nullptr, 5, "x", json::array()})}},
        json{{"ProblemCount", "1e999"}},
        json{{"ProblemCount", "nan"}},
        json{{"ProblemCount", "-4"}, {"Problems", "[oops"}},
        json{{"ProblemCount", json::array()}},
    };
    for (const auto& body : bodies) {
        engine_->OnDriveList(device_, "PC-1", body);
        engine_->OnScanReport(device_, "PC-1", body);
    }
    // A stored scan report that is not JSON at all is skipped, not fatal.
    store_->PutReport(device_, {"scan/Broken", 1, "{{{"});
    engine_->OnScanReport(device_, "PC-1", json{{"ScanType", "Net Boost"}, {"ProblemCount", "0"}});
    EXPECT_TRUE(OpenAlerts(device_).empty());

    // Huge list of junk rows with one real low volume in the middle: opens, the detail stays short.
    json rows = json::array({json{{"VolumeName", {{"not", "\xff text"}}}, {"PercentFree", "1"}}});
    // One row in five counts as low, the "3": "1e400" overflows a double, " 12 " is not below 10,
    // and the other two shapes hold no usable figure.
    for (int i = 0; i < 50000; ++i) {
        switch (i % 5) {
            case 0:
                rows.push_back(Drive(std::string(5000, 'A'), "1e400"));
                break;
            case 1:
                rows.push_back(Drive("\x01\xff\xfe bad \n name", "3"));
                break;
            case 2:
                rows.push_back(json{{"PercentFree", json::array({1})}});
                break;
            case 3:
                rows.push_back(Drive("X:\\", " 12 "));
                break;
            default:
                rows.push_back("row");
                break;
        }
    }
    Drives(rows);
    const auto open = OpenAlerts(device_);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_LT(open[0].detail.size(), 2000u);
    // The first row plus 50000 / 5 = 10000 rows at 3% make 10001 low volumes; ten are named, which
    // leaves 9991.
    EXPECT_NE(open[0].detail.find("and 9991 more"), std::string::npos) << open[0].detail;
    // A name that is not a string appears as JSON text. Its \xff byte is not valid UTF-8, on which
    // nlohmann's dump throws by default, so the byte must not reach the event unchanged.
    EXPECT_NE(open[0].detail.find(R"({"not":)"), std::string::npos) << open[0].detail;
    EXPECT_EQ(open[0].detail.find('\n'), std::string::npos);
    // The detail went out as valid JSON text.
    EXPECT_NO_THROW(Events("alert.opened").at(0).dump());

    // Drive list as the agent's list text, not yet parsed by the hub.
    Drives(R"([{"VolumeName": "C:\\", "Capacity": "10", "Free": "9", "PercentFree": "90"}])");
    // 90% free is above the limit of 10, so reading the text closes the alert the junk rows
    // opened; a list left unparsed would leave it open.
    EXPECT_TRUE(OpenAlerts(device_).empty());
}

TEST_F(AlertEngineTest, WebhookReceivesOpeningAndClosing)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(200);
    const auto rule = AddRule(RuleKind::kCpu, 50, 1, server.Url("/hook?token=abc"));
    Sample(90, 0);
    Sample(10, 0);
    const auto seen = server.WaitFor(2, 10s);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/hook?token=abc");
        EXPECT_EQ(request.contentType, "application/json");
    }
    // Deliveries run in parallel: order by event, not by arrival.
    json first = json::parse(seen[0].body), second = json::parse(seen[1].body);
    if (first["event"] == "closed") std::swap(first, second);
    EXPECT_EQ(first["event"], "opened");
    EXPECT_EQ(first["rule"], rule.name);
    EXPECT_EQ(first["ruleId"], rule.id);
    EXPECT_EQ(first["device"], "PC-1");
    EXPECT_EQ(first["deviceId"], device_);
    EXPECT_NE(first["detail"].get<std::string>().find("processor average above 50%"), std::string::npos);
    EXPECT_GT(first["at"].get<std::int64_t>(), 0);
    EXPECT_EQ(second["event"], "closed");
    EXPECT_EQ(second["alertId"], first["alertId"]);
    EXPECT_GE(second["at"].get<std::int64_t>(), first["at"].get<std::int64_t>());
}

TEST_F(AlertEngineTest, HangingWebhookBlocksNeitherTheEngineNorOtherCalls)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(0);  // reads the request, never answers
    // Set before AddRule, which builds the engine from config_. Thirty seconds outlasts the
    // 10-second waits, so the first call should not time out and free things up while the test is
    // checking.
    config_.webhookTimeoutSeconds = 30;
    AddRule(RuleKind::kCpu, 50, 1, server.Url("/slow"));
    Sample(90, 0);
    // Waits until the request has arrived, so that the timing below starts with a call really
    // pending.
    ASSERT_EQ(server.WaitFor(1, 10s).size(), 1u);  // the opening's call now hangs

    // The engine goes on evaluating at once while that call waits for its answer.
    const auto start = std::chrono::steady_clock::now();
    // Closes the first alert, and the next line opens a second one: two openings, one closing, one
    // alert open, and three requests in total.
    Sample(10, 0);
    Sample(95, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(OpenAlerts(device_).size(), 1u);
    EXPECT_EQ(Events("alert.opened").size(), 2u);
    EXPECT_EQ(Events("alert.closed").size(), 1u);
    // And the io_context is free: the later calls reach the endpoint too.
    EXPECT_EQ(server.WaitFor(3, 10s).size(), 3u);
}

TEST_F(AlertEngineTest, AStoredRuleAimedAtLoopbackIsNotCalled)
{
    // As a database written before the check holds it: the alert opens, the call is not made.
    test::TestHttpServer server(200, "", "", "127.0.0.1");
    AddRule(RuleKind::kCpu, 50, 1, "http://127.0.0.1:" + std::to_string(server.Port()) + "/hook");
    Sample(90, 0);
    EXPECT_EQ(OpenAlerts(device_).size(), 1u);
    Sample(10, 0);
    EXPECT_EQ(Events("alert.closed").size(), 1u);
    // A third rule aimed elsewhere shows when the first two calls would have been made.
    if (test::ReceiverAddress()) {
        test::TestHttpServer other(200);
        AddRule(RuleKind::kMemory, 50, 1, other.Url("/other"));
        // Processor at 10 keeps the first rule quiet while memory at 90 opens the second. Once
        // this later call has arrived, the earlier two would have had their chance to connect.
        Sample(10, 90);
        ASSERT_EQ(other.WaitFor(1, 10s).size(), 1u);
    }
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace console
