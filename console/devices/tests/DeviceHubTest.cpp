// The device hub driven with fake agent links on a temporary SQLite store and a real storage
// executor: order per connection, shedding for the flooding connection only, failures of the
// store and of the data kept inside, and the bounded report kinds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "ExecutorTesting.h"
#include "console/Clock.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
#include "console/StorageExecutor.h"
#include "console/Wire.h"

namespace console {
namespace {

using nlohmann::json;

using test_support::Limits;
using test_support::WaitFor;

class FakeLink : public AgentLink {
public:
    explicit FakeLink(std::string peer) : peer_(std::move(peer)) {}
    void SendText(std::string) override {}
    void Close(const std::string&) override { closed = true; }
    std::string PeerAddress() const override { return peer_; }
    void HelloAnswered(std::int64_t deviceId) override { answer = deviceId; }

    std::atomic<std::int64_t> answer{-1};
    std::atomic<bool> closed{false};

private:
    std::string peer_;
};

agent::Packet PacketOf(int type, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> fields)
{
    agent::Packet p;
    for (const auto& [k, v] : fields) p.SetString(k, v);
    p.SetInt64(L"PacketType", type);
    return p;
}

class DeviceHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path() / ("console-hub-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        config_.folder = folder_.string();
        config_.admission = "open";
        config_.serverId = "test";
        std::string error;
        store_ = Store::Open("sqlite:" + Db(), folder_.string(), error);
        ASSERT_TRUE(store_) << error;
        actions_ = std::make_unique<ActionService>(*store_, events_, 300, 24);
        events_.Subscribe([this](const json& e) {
            if (e.value("type", "") != "report") return;
            std::lock_guard<std::mutex> lock(mutex_);
            kinds_[e["device"].get<std::int64_t>()].push_back(e["kind"].get<std::string>());
        });
    }
    void TearDown() override
    {
        if (executor_) executor_->Stop();
        hub_.reset();
        store_.reset();
        std::filesystem::remove_all(folder_);
    }
    void Start(unsigned threads, std::size_t perConnection, std::size_t total)
    {
        executor_ = std::make_unique<StorageExecutor>(threads, Limits(perConnection, total));
        hub_ = std::make_unique<DeviceHub>(config_, *store_, events_, *actions_, nullptr, executor_.get());
    }
    std::string Db() const { return (folder_ / "console.db").string(); }
    // Each name has a key of its own unless one is given.
    std::shared_ptr<FakeLink> Connect(const std::string& name, const std::string& peer = "10.0.0.1:5000",
                                      std::optional<std::string> key = std::nullopt)
    {
        auto link = std::make_shared<FakeLink>(peer);
        hub_->OnHello(link, name, key.value_or("key-of-" + name));
        EXPECT_TRUE(WaitFor([&] { return link->answer != -1; }));
        return link;
    }
    std::vector<std::string> Kinds(std::int64_t device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return kinds_[device];
    }
    // Holds every thread of a one-thread executor until released.
    void Hold(std::promise<void>& release)
    {
        std::atomic<bool> entered{false};
        auto opened = release.get_future().share();
        ASSERT_TRUE(executor_->PostJob("hold", [&entered, opened] {
            entered = true;
            opened.wait();
        }));
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    }

    std::filesystem::path folder_;
    Config config_;
    std::unique_ptr<Store> store_;
    EventBus events_;
    std::unique_ptr<ActionService> actions_;
    std::unique_ptr<StorageExecutor> executor_;
    std::unique_ptr<DeviceHub> hub_;
    std::mutex mutex_;
    std::map<std::int64_t, std::vector<std::string>> kinds_;
};

TEST_F(DeviceHubTest, EachConnectionsPacketsAreStoredInTheOrderSent)
{
    Start(4, 100000, 1000000);
    const int kTypes[] = {kSystemInfo, kProcessList, kDriveList, kStartupApplications};
    const char* kKinds[] = {"system_info", "process_list", "drive_list", "startup_applications"};
    constexpr int kConnections = 4, kPackets = 300;
    std::vector<std::shared_ptr<FakeLink>> links;
    for (int c = 0; c < kConnections; ++c) {
        links.push_back(Connect("PC-" + std::to_string(c)));
        ASSERT_GT(links.back()->answer, 0);
    }
    std::vector<std::thread> senders;
    for (int c = 0; c < kConnections; ++c) {
        senders.emplace_back([&, c] {
            for (int i = 0; i < kPackets; ++i)
                hub_->OnPacket(links[c], kTypes[(i * (c + 1)) % 4], PacketOf(kTypes[(i * (c + 1)) % 4], {}));
        });
    }
    for (auto& t : senders) t.join();
    for (int c = 0; c < kConnections; ++c) {
        const std::int64_t id = links[c]->answer;
        ASSERT_TRUE(WaitFor([&] { return Kinds(id).size() == kPackets; })) << Kinds(id).size();
        const auto kinds = Kinds(id);
        for (int i = 0; i < kPackets; ++i)
            ASSERT_EQ(kinds[i], kKinds[(i * (c + 1)) % 4]) << "connection " << c;
    }
    EXPECT_EQ(hub_->Stats().shed, 0);
}

TEST_F(DeviceHubTest, OnlyTheFloodingConnectionIsShed)
{
    Start(1, 8, 1000);
    auto flooder = Connect("PC-FLOOD");
    auto quiet = Connect("PC-QUIET");
    std::promise<void> release;
    Hold(release);  // the database is slow: nothing is stored meanwhile
    for (int i = 0; i < 50; ++i) hub_->OnPacket(flooder, kProcessList, PacketOf(kProcessList, {}));
    for (int i = 0; i < 3; ++i) hub_->OnPacket(quiet, kDriveList, PacketOf(kDriveList, {}));
    // Heartbeats are not queued: a stalled database does not make a talking device silent.
    for (int i = 0; i < 100; ++i) hub_->OnPacket(flooder, kAck, PacketOf(kAck, {}));
    EXPECT_EQ(hub_->Stats().shed, 42);
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return Kinds(quiet->answer).size() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return Kinds(flooder->answer).size() == 8; }));
    EXPECT_EQ(executor_->Queued(), 0u);
    EXPECT_EQ(hub_->Stats().shed, 42);
    EXPECT_TRUE(hub_->IsOnline(flooder->answer));
}

TEST_F(DeviceHubTest, AStorageFailureDropsThePacketAndTheHubGoesOn)
{
    Start(2, 100, 1000);
    auto link = Connect("PC-1");
    ASSERT_GT(link->answer, 0);
    // The database loses a table under the running server (a real SQLite failure, not a stand-in).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE reports", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) hub_->OnPacket(link, kProcessList, PacketOf(kProcessList, {}));
    ASSERT_TRUE(WaitFor([&] { return hub_->Stats().storageErrors == 20; })) << hub_->Stats().storageErrors;
    ASSERT_TRUE(WaitFor([&] { return executor_->Queued() == 0; }));
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = log.find("storage failed"); at != std::string::npos;
         at = log.find("storage failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << "once per interval, not per packet: " << log;
    EXPECT_TRUE(Kinds(link->answer).empty());
    // The rest of the device's road still works: another device connects and goes.
    auto other = Connect("PC-2");
    EXPECT_GT(other->answer, 0);
    hub_->OnClosed(other);
    ASSERT_TRUE(WaitFor([&] { return !hub_->IsOnline(other->answer); }));
}

TEST_F(DeviceHubTest, AHelloTheStoreCannotKeepIsRefusedAndLeavesNothingBehind)
{
    Start(2, 100, 1000);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE devices RENAME TO gone", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    testing::internal::CaptureStderr();
    auto link = Connect("PC-1");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(link->answer, 0);  // the session closes the connection; the agent comes back later
    EXPECT_EQ(hub_->OnlineCount(), 0u);
    EXPECT_EQ(hub_->Stats().storageErrors, 1);
    // The database comes back: so does the device.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE gone RENAME TO devices", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    hub_->OnClosed(link);
    EXPECT_GT(Connect("PC-1", "10.0.0.1:5001")->answer, 0);
    EXPECT_EQ(hub_->OnlineCount(), 1u);
}

TEST_F(DeviceHubTest, PacketsNamingNoEngineOrDriveAreBadAndNotStored)
{
    Start(2, 100, 1000);
    auto link = Connect("PC-1");
    const std::int64_t id = link->answer;
    hub_->OnPacket(link, kDefragCompleted, PacketOf(kDefragCompleted, {{L"DriveName", L"\u00dc:"}}));
    hub_->OnPacket(link, kScanResponse, PacketOf(kScanResponse, {{L"ScanType", L"x1"}}));
    hub_->OnPacket(link, kFixResponse, PacketOf(kFixResponse, {{L"FixType", L"boot list"}}));
    hub_->OnPacket(link, kDefragCompleted, PacketOf(kDefragCompleted, {{L"DriveName", L"c:"}}));
    hub_->OnPacket(link, kScanResponse, PacketOf(kScanResponse, {{L"ScanType", L"Hive Mend"}}));
    ASSERT_TRUE(WaitFor([&] { return Kinds(id).size() == 2; }));
    EXPECT_EQ(Kinds(id), (std::vector<std::string>{"defrag_completed/C", "scan/Hive Mend"}));
    EXPECT_EQ(hub_->Stats().badPackets, 3);
    std::vector<std::string> stored;
    for (const auto& r : store_->GetReports(id, "")) stored.push_back(r.kind);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"defrag_completed/C", "scan/Hive Mend"}));
}

TEST_F(DeviceHubTest, NewPendingNamesAreLimitedPerAddressAndSummedUpOnce)
{
    config_.admission = "approve";
    config_.pendingNamesPerMinute = 5;
    config_.maxPendingDevices = 8;
    Start(2, 100, 1000);
    std::vector<std::shared_ptr<FakeLink>> links;
    for (int i = 0; i < 30; ++i) links.push_back(Connect("FLOOD-" + std::to_string(i), "10.0.0.66:1000"));
    for (int i = 0; i < 10; ++i) links.push_back(Connect("OTHER-" + std::to_string(i), "10.0.0.7:1000"));
    int accepted = 0;
    for (const auto& l : links) accepted += l->answer > 0;
    EXPECT_EQ(accepted, 8);  // 5 from the flooding address, then the total cap leaves 3 for the other
    DeviceQuery q;
    q.admission = Admission::kPending;
    EXPECT_EQ(store_->ListDevices(q).total, 8);
    EXPECT_EQ(hub_->Stats().refusedNames, 32);
    // A known name is never refused, whatever the limits.
    hub_->OnClosed(links[0]);
    ASSERT_TRUE(WaitFor([&] { return !hub_->IsOnline(links[0]->answer); }));
    EXPECT_GT(Connect("FLOOD-0", "10.0.0.66:1001")->answer, 0);

    hub_->FlushPendingAudit(NowMs());
    hub_->FlushPendingAudit(NowMs());  // nothing new: no second entry
    std::int64_t total = 0;
    const auto entries = store_->ListAudit(0, 100, &total);
    ASSERT_EQ(total, 1);
    EXPECT_EQ(entries[0].action, "device.pending");
    const json detail = json::parse(entries[0].detail);
    EXPECT_EQ(detail["created"], 8);
    EXPECT_EQ(detail["refused"], 32);
    EXPECT_EQ(detail["addresses"]["10.0.0.66"], 5);
}

TEST_F(DeviceHubTest, APendingDeviceKeepsItsSystemInformationOnly)
{
    config_.admission = "approve";
    Start(2, 2000, 10000);
    auto link = Connect("PC-NEW");
    const std::int64_t id = link->answer;
    ASSERT_GT(id, 0);
    for (int i = 0; i < 1000; ++i) {
        const std::wstring type = L"Engine " + std::to_wstring(i);
        hub_->OnPacket(link, kScanResponse, PacketOf(kScanResponse, {{L"ScanType", type.c_str()}}));
    }
    hub_->OnPacket(link, kScanResponse, PacketOf(kScanResponse, {{L"ScanType", L"Net Boost"}}));
    hub_->OnPacket(link, kProcessList, PacketOf(kProcessList, {}));
    const std::wstring huge(DeviceHub::kMaxPendingReportBytes, L'x');
    hub_->OnPacket(link, kSystemInfo, PacketOf(kSystemInfo, {{L"OsName", huge.c_str()}}));
    hub_->OnPacket(link, kSystemInfo, PacketOf(kSystemInfo, {{L"OsName", L"Windows XP"}}));
    ASSERT_TRUE(WaitFor([&] { return Kinds(id).size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return executor_->Queued() == 0; }));
    const auto reports = store_->GetReports(id, "");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "system_info");
    EXPECT_NE(reports[0].body.find("Windows XP"), std::string::npos);
    EXPECT_EQ(hub_->Stats().badPackets, 1);  // the oversized one
}

TEST(ReportKind, BoundedToTheAgentsEnginesAndDriveLetters)
{
    struct Case {
        int type;
        json body;
        std::optional<std::string> kind;
    };
    const Case cases[] = {
        {kScanResponse, {{"ScanType", "Net Boost"}}, "scan/Net Boost"},
        {kScanResponse, {{"ScanType", "Ram Trim"}}, std::nullopt},  // fixes only
        {kScanResponse, {{"ScanType", "net boost"}}, std::nullopt},
        {kScanResponse, json::object(), std::nullopt},
        {kFixResponse, {{"FixType", "Ram Trim"}}, "fix/Ram Trim"},
        {kFixResponse, {{"FixType", std::string(300, 'a')}}, std::nullopt},
        {kDefragCompleted, {{"DriveName", "D"}}, "defrag_completed/D"},
        {kDefragCompleted, {{"DriveName", "e:\\"}}, "defrag_completed/E"},
        {kDefragCompleted, {{"DriveName", "\xc3\x9c:"}}, std::nullopt},
        {kDefragCompleted, {{"DriveName", "CD"}}, std::nullopt},
        {kDefragCompleted, {{"DriveName", ""}}, std::nullopt},
        {kDefragCompleted, {{"DriveName", "1:"}}, std::nullopt},
        {kUtilization, json::object(), "utilization"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReportKindOf(c.type, c.body), c.kind) << c.body.dump();
}

}  // namespace
}  // namespace console

namespace console {
namespace {

// What the hub decides for each connection naming a device with a pinned key, and what it keeps.
TEST_F(DeviceHubTest, APinnedKeyAdmitsOnlyTheConnectionThatProvesIt)
{
    config_.admission = "approve";
    Start(2, 1000, 10000);
    auto first = Connect("PC-PIN", "10.0.0.1:5000", std::string("aa11"));
    const std::int64_t id = first->answer;
    ASSERT_GT(id, 0);
    ASSERT_TRUE(hub_->Admit(id, "admin"));
    EXPECT_EQ(store_->GetDevice(id)->keyFingerprint, "aa11");
    first->Close("");
    hub_->OnClosed(first);
    ASSERT_TRUE(WaitFor([&] { return !hub_->IsOnline(id); }));
    struct Case {
        std::string name;
        std::string key;
        bool admitted;
    };
    const Case cases[] = {{"PC-PIN", "", false},
                          {"PC-PIN", "bb22", false},
                          {"pc-pin", "bb22", false},
                          {"PC-PIN", "AA11", false},
                          {"pc-pin", "aa11", true}};
    for (const auto& c : cases) {
        auto link = Connect(c.name, "10.0.0.2:6000", c.key);
        EXPECT_EQ(link->answer, c.admitted ? id : 0) << c.name << " " << c.key;
        if (c.admitted) {
            hub_->OnClosed(link);
            ASSERT_TRUE(WaitFor([&] { return !hub_->IsOnline(id); }));
        }
    }
    const auto device = store_->GetDevice(id);
    EXPECT_EQ(device->address, "10.0.0.2:6000");  // only the one that proved the key moved it
    EXPECT_EQ(device->keyFingerprint, "aa11");
    EXPECT_EQ(device->offeredFingerprint, "AA11");  // the last key refused
    EXPECT_EQ(hub_->Stats().identityRefused, 4);
}

// A key pinned while an unproven connection holds the device (on another server, say): the
// connection that proves it takes the device, and the other one's packets are no longer its.
TEST_F(DeviceHubTest, AConnectionThatProvesTheKeyTakesTheDeviceFromOneThatDoesNot)
{
    config_.unprovenDevices = "allow";
    Start(2, 1000, 10000);
    auto unproven = Connect("PC-TAKE", "10.0.0.1:5000", std::string());
    const std::int64_t id = unproven->answer;
    ASSERT_GT(id, 0);
    EXPECT_EQ(store_->GetDevice(id)->keyFingerprint, "");
    ASSERT_TRUE(store_->AdmitWithKey(id, "cc33"));
    auto proven = Connect("PC-TAKE", "10.0.0.2:6000", std::string("cc33"));
    EXPECT_EQ(proven->answer, id);
    EXPECT_TRUE(unproven->closed);
    hub_->OnPacket(unproven, kSystemInfo, PacketOf(kSystemInfo, {{L"OsName", L"Impostor OS"}}));
    hub_->OnPacket(proven, kSystemInfo, PacketOf(kSystemInfo, {{L"OsName", L"Real OS"}}));
    ASSERT_TRUE(WaitFor([&] { return store_->GetDevice(id)->osName == "Real OS"; }));
    hub_->OnClosed(unproven);  // the displaced connection's close leaves the device online
    auto again = Connect("PC-TAKE", "10.0.0.3:7000", std::string());
    EXPECT_EQ(again->answer, 0);
    EXPECT_TRUE(hub_->IsOnline(id));
    EXPECT_EQ(store_->GetDevice(id)->osName, "Real OS");
    EXPECT_EQ(store_->GetDevice(id)->address, "10.0.0.2:6000");
}

}  // namespace
}  // namespace console
