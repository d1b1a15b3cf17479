#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "TestPostgres.h"
#include "console/Store.h"

namespace console {
namespace {

// Every test runs against both engines: SQLite in a temporary folder, and a fresh database on
// a PostgreSQL server the test program starts for itself (see TestPostgres.h).
class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/console-store-XXXXXX";
        folder_ = mkdtemp(pattern);
        if (GetParam() == "postgres") {
            std::string error;
            ASSERT_TRUE(TestPostgres::Get().FreshDatabase(database_, error)) << error;
        }
        store_ = Open();
        ASSERT_TRUE(store_);
    }
    void TearDown() override
    {
        store_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::string Setting() const
    {
        return GetParam() == "postgres" ? "postgres:" + TestPostgres::Get().ConnInfo(database_)
                                        : "sqlite:console.db";
    }
    std::unique_ptr<Store> Open()
    {
        std::string error;
        auto store = Store::Open(Setting(), folder_, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::string folder_;
    std::string database_;
    std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreTest, HostileNamesAreDataAndFiltersPageAndSortOnTheServer)
{
    const std::string hostile = "x'); DROP TABLE devices; --";
    for (int i = 0; i < 250; ++i) {
        auto d = store_->UpsertDevice("PC-" + std::to_string(1000 + i),
                                      i % 2 ? Admission::kAdmitted : Admission::kPending, i);
        if (i % 5 == 0) store_->SetOnline(d.id, true, "s1", "10.0.0.1", 1000 + i);
    }
    const auto h = store_->UpsertDevice(hostile, Admission::kPending, 1);
    EXPECT_EQ(store_->UpsertDevice(hostile, Admission::kAdmitted, 2).id, h.id);  // existing: unchanged
    EXPECT_EQ(store_->GetDeviceByName(hostile)->admission, Admission::kPending);

    DeviceQuery q;
    q.text = "DROP TABLE";
    auto page = store_->ListDevices(q);
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.devices[0].name, hostile);

    q = {};
    q.text = "%";  // a LIKE wildcard in the filter is a literal character
    EXPECT_EQ(store_->ListDevices(q).total, 0);

    q = {};
    q.online = true;
    q.sort = "name";
    q.descending = true;
    q.limit = 10;
    q.offset = 10;
    page = store_->ListDevices(q);
    EXPECT_EQ(page.total, 50);
    ASSERT_EQ(page.devices.size(), 10u);
    EXPECT_EQ(page.devices[0].name, "PC-1195");  // 1245, 1240, ... the eleventh from the top
    for (const auto& d : page.devices) EXPECT_TRUE(d.online);

    q = {};
    q.admission = Admission::kPending;
    q.sort = "no such column; DROP";  // unknown sort keys fall back to the name
    EXPECT_EQ(store_->ListDevices(q).total, 126);
    EXPECT_EQ(store_->ClearOnline("s1"), 50);
}

TEST_P(StoreTest, ActionsMoveOnlyFromTheStateTheyAreInAndSurviveReopening)
{
    auto d = store_->UpsertDevice("PC", Admission::kAdmitted, 1);
    Action a;
    a.deviceId = d.id;
    a.type = "process_list";
    a.params = "{}";
    a.createdAt = 10;
    a.expiresAt = 100;
    Action b = a;
    b.expiresAt = 1000;
    auto created = store_->CreateActions({a, b});
    ASSERT_EQ(created.size(), 2u);
    EXPECT_TRUE(store_->MoveAction(created[1].id, ActionState::kQueued, ActionState::kSent, 50, "", ""));
    EXPECT_FALSE(store_->MoveAction(created[1].id, ActionState::kQueued, ActionState::kSent, 51, "", ""));

    store_ = Open();  // what was committed is there after a reopen
    EXPECT_EQ(store_->QueuedActions(d.id).size(), 1u);
    ASSERT_EQ(store_->SentActions(d.id).size(), 1u);

    auto moved = store_->ExpireActions(/*now=*/200, /*sentBefore=*/60);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(store_->GetAction(created[0].id)->state, ActionState::kExpired);
    EXPECT_EQ(store_->GetAction(created[1].id)->state, ActionState::kTimedOut);
    EXPECT_TRUE(store_->ExpireActions(300, 300).empty());  // final states stay final
}

TEST_P(StoreTest, SamplesFoldIntoHourlyAveragesAndTheSeriesSpansBoth)
{
    auto d = store_->UpsertDevice("PC", Admission::kAdmitted, 1);
    const std::int64_t hour = 3600000;
    for (int i = 0; i < 12; ++i) {  // two hours of ten-minute samples: 10,20,...,60 then 70..120
        Sample s;
        s.at = 10 * hour + i * 600000;
        s.cpuAverage = 10.0 * (i + 1);
        s.cpuPeak = s.cpuAverage + 1;
        s.memoryAverage = 50;
        store_->AddSample(d.id, s);
    }
    EXPECT_EQ(store_->GetDevice(d.id)->cpu, 120.0);
    EXPECT_EQ(store_->CompactSamples(11 * hour, 0), 6);  // the first hour folds
    auto series = store_->GetSeries(d.id, 0, 20 * hour, 1000);
    ASSERT_EQ(series.size(), 7u);  // one hourly point and six raw ones
    EXPECT_DOUBLE_EQ(series[0].cpuAverage, 35.0);
    EXPECT_DOUBLE_EQ(series[0].cpuPeak, 61.0);
    EXPECT_DOUBLE_EQ(series[1].cpuAverage, 70.0);
    auto coarse = store_->GetSeries(d.id, 10 * hour, 12 * hour, 2);  // two buckets of an hour and more
    ASSERT_EQ(coarse.size(), 2u);
    EXPECT_EQ(store_->CompactSamples(11 * hour, 11 * hour), 0);  // hourly rows before the cut go
    EXPECT_EQ(store_->GetSeries(d.id, 0, 20 * hour, 1000).size(), 6u);
}

TEST_P(StoreTest, OneOpenAlertPerRuleAndDeviceAndUniqueUsers)
{
    auto d = store_->UpsertDevice("PC", Admission::kAdmitted, 1);
    AlertRule r;
    r.name = "offline";
    r = store_->SaveRule(r);
    EXPECT_TRUE(store_->OpenAlert(r.id, d.id, 5, "x"));
    EXPECT_FALSE(store_->OpenAlert(r.id, d.id, 6, "x"));
    EXPECT_EQ(store_->GetDevice(d.id)->openAlerts, 1);
    EXPECT_TRUE(store_->CloseAlert(r.id, d.id, 7));
    EXPECT_FALSE(store_->CloseAlert(r.id, d.id, 8));
    EXPECT_TRUE(store_->OpenAlert(r.id, d.id, 9, "again"));
    std::int64_t total = 0;
    EXPECT_EQ(store_->ListAlerts(std::nullopt, d.id, 0, 10, &total).size(), 2u);

    User u;
    u.name = "admin";
    u.role = Role::kAdministrator;
    u.passwordHash = "h";
    const auto created = store_->CreateUser(u);
    ASSERT_TRUE(created);
    EXPECT_FALSE(store_->CreateUser(u));
    // A one-time code's step is good once, and never an earlier one after it.
    EXPECT_TRUE(store_->UseTotpStep(created->id, 5));
    EXPECT_FALSE(store_->UseTotpStep(created->id, 5));
    EXPECT_FALSE(store_->UseTotpStep(created->id, 4));
    EXPECT_TRUE(store_->UseTotpStep(created->id, 6));
    EXPECT_EQ(store_->CountAdministrators(), 1);
    EXPECT_TRUE(store_->RemoveDevice(d.id));  // takes its alerts with it
    EXPECT_TRUE(store_->ListAlerts(std::nullopt, std::nullopt, 0, 10, &total).empty());
}

TEST_P(StoreTest, TwoServersClaimingAtOnceSendEachActionOnce)
{
    auto other = Open();
    ASSERT_TRUE(other);
    auto d = store_->UpsertDevice("PC", Admission::kAdmitted, 1);
    std::vector<Action> batch(300);
    for (auto& a : batch) {
        a.deviceId = d.id;
        a.type = "scan_check";
        a.params = "{}";
        a.expiresAt = 1000000;
    }
    store_->CreateActions(batch);
    std::vector<std::int64_t> claimed[2];
    auto claim = [&](Store& s, std::vector<std::int64_t>& out) {
        for (int round = 0; round < 400; ++round) {
            int seen = 0;
            for (const auto& a : s.ClaimQueued(d.id, 5, [&](const Action&) { return ++seen % 3 != 0; }))
                out.push_back(a.id);
        }
    };
    std::thread t1(claim, std::ref(*store_), std::ref(claimed[0]));
    std::thread t2(claim, std::ref(*other), std::ref(claimed[1]));
    t1.join();
    t2.join();
    std::vector<std::int64_t> all = claimed[0];
    all.insert(all.end(), claimed[1].begin(), claimed[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an action was claimed twice";
    EXPECT_EQ(all.size(), 300u);
    EXPECT_EQ(store_->SentActions(d.id).size(), 300u);
    EXPECT_TRUE(store_->QueuedActions(d.id).empty());
    // What take refuses stays queued.
    store_->CreateActions({batch[0]});
    EXPECT_TRUE(store_->ClaimQueued(d.id, 6, [](const Action&) { return false; }).empty());
    EXPECT_EQ(store_->QueuedActions(d.id).size(), 1u);
}

TEST_P(StoreTest, ADeviceHasOneHolderAndIsTakenOverOnlyFromTheNamedServer)
{
    auto d = store_->UpsertDevice("PC", Admission::kAdmitted, 1);
    EXPECT_TRUE(store_->TakeDevice(d.id, "a", "10.0.0.1:1", 10, ""));
    EXPECT_FALSE(store_->TakeDevice(d.id, "b", "10.0.0.2:1", 11, ""));
    EXPECT_FALSE(store_->TakeDevice(d.id, "b", "10.0.0.2:1", 11, "c"));  // c does not hold it
    EXPECT_TRUE(store_->TakeDevice(d.id, "a", "10.0.0.1:2", 12, ""));    // its own holder again
    EXPECT_EQ(store_->OnlineHolders(), std::vector<std::string>{"a"});
    EXPECT_TRUE(store_->TakeDevice(d.id, "b", "10.0.0.2:1", 13, "a"));
    EXPECT_EQ(store_->GetDevice(d.id)->holder, "b");
    store_->SetOnline(d.id, false, "a", "", 14);  // the old holder's late goodbye changes nothing
    EXPECT_TRUE(store_->GetDevice(d.id)->online);
    EXPECT_EQ(store_->OnlineOf("b"), std::vector<std::int64_t>{d.id});
    // Heartbeats in a batch: each device's last-seen time only moves forward.
    auto e = store_->UpsertDevice("PC-2", Admission::kAdmitted, 1);
    store_->TouchDevices({{d.id, 100}, {e.id, 40}});
    store_->TouchDevices({{d.id, 90}, {e.id, 50}});
    EXPECT_EQ(store_->GetDevice(d.id)->lastSeen, 100);
    EXPECT_EQ(store_->GetDevice(e.id)->lastSeen, 50);
    Action a;
    a.deviceId = d.id;
    a.type = "scan_check";
    a.params = "{}";
    a.expiresAt = 100;
    store_->CreateActions({a});
    EXPECT_EQ(store_->QueuedDevicesOf("b"), std::vector<std::int64_t>{d.id});
    EXPECT_TRUE(store_->QueuedDevicesOf("a").empty());

    store_->RenewLease("b", 1000);
    EXPECT_FALSE(store_->ServerAlive("nobody", 0));
    EXPECT_FALSE(store_->ServerAlive("b", 1500));  // lease run out
    if (GetParam() == "sqlite") {
        EXPECT_TRUE(store_->ServerAlive("b", 500));
    }
}

// PostgreSQL only: the session lock that tells a running server from a killed one, and notices.
TEST_P(StoreTest, ServersKnowEachOtherThroughTheirSessionsAndNotices)
{
    if (GetParam() != "postgres") GTEST_SKIP() << "one server per SQLite database";
    auto a = Open();
    auto b = Open();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> gotA, gotB;
    std::string error;
    auto into = [&](auto& got) {
        return [&](const std::string& c, const std::string& p) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(c, p);
        };
    };
    ASSERT_TRUE(a->Listen("a", {"events"}, into(gotA), error)) << error;
    EXPECT_FALSE(b->Listen("a", {"events"}, into(gotB), error));  // the id is taken by a live server
    ASSERT_TRUE(b->Listen("b", {"events", "actions"}, into(gotB), error)) << error;
    a->RenewLease("a", 1000);
    b->RenewLease("b", 1000);
    EXPECT_TRUE(store_->ServerAlive("a", 500));
    EXPECT_TRUE(store_->ServerAlive("b", 500));  // an id whose lock key is negative

    const std::string big(20000, 'x');  // past NOTIFY's payload limit
    a->Notify("events", "small");
    a->Notify("events", big);
    a->Notify("actions", "7,8");
    a->Notify("unheard", "z");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gotB.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong extra notice
    {
        std::lock_guard<std::mutex> lock(mutex);
        using P = std::pair<std::string, std::string>;
        EXPECT_EQ(gotB, (std::vector<P>{{"events", "small"}, {"events", big}, {"actions", "7,8"}}));
        EXPECT_TRUE(gotA.empty()) << "a heard its own notice";
    }
    a.reset();  // its session ends, as when the process is killed
    bool dead = false;
    for (int i = 0; i < 200 && !dead; ++i) {
        dead = !store_->ServerAlive("a", 500);
        if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(dead);
}

}  // namespace
}  // namespace console

namespace console {
namespace {

std::string Lower(const std::string& name)
{
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Names matched by their key on both engines: one row per key, older rows that share a key kept
// (the oldest answers), and the identity columns moved only by their own methods.
TEST_P(StoreTest, DevicesAreMatchedByTheirNameKeyAndOlderTwinsAreKept)
{
    // Rows from before keys: UpsertDevice leaves the key empty.
    const auto twin = store_->UpsertDevice("PC-TWIN", Admission::kAdmitted, 1);
    const auto younger = store_->UpsertDevice("pc-twin", Admission::kAdmitted, 2);
    const auto kept = store_->FillNameKeys(Lower);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], std::make_pair(std::string("pc-twin"), std::string("PC-TWIN")));
    EXPECT_TRUE(store_->GetDevice(twin.id)->nameKeyed);
    EXPECT_FALSE(store_->GetDevice(younger.id)->nameKeyed);
    EXPECT_EQ(store_->GetDeviceByKey("pc-twin")->id, twin.id);
    EXPECT_EQ(store_->UpsertDeviceByKey("Pc-Twin", "pc-twin", Admission::kPending, "", "f1", 3).id, twin.id);
    EXPECT_EQ(store_->UpsertDeviceByKey("pc-twin", "pc-twin", Admission::kPending, "", "f1", 3).id, twin.id);
    EXPECT_EQ(store_->FillNameKeys(Lower).size(), 1u);  // said again at each start, merged never

    const auto made = store_->UpsertDeviceByKey("PC-NEW", "pc-new", Admission::kAdmitted, "k1", "k1", 4);
    EXPECT_EQ((std::vector<std::string>{made.name, made.keyFingerprint, made.offeredFingerprint}),
              (std::vector<std::string>{"PC-NEW", "k1", "k1"}));
    EXPECT_EQ(store_->UpsertDeviceByKey("PC-new", "pc-new", Admission::kPending, "", "k2", 5).id, made.id);
    EXPECT_EQ(store_->GetDevice(made.id)->keyFingerprint, "k1");  // an existing row is not changed
    store_->SetOfferedFingerprint(made.id, "k2");
    ASSERT_TRUE(store_->ResetIdentity(made.id));
    auto reset = store_->GetDevice(made.id);
    EXPECT_EQ(reset->admission, Admission::kPending);
    EXPECT_EQ(reset->keyFingerprint, "");
    EXPECT_EQ(reset->offeredFingerprint, "k2");
    ASSERT_TRUE(store_->AdmitWithKey(made.id, "k2"));
    EXPECT_EQ(store_->GetDevice(made.id)->keyFingerprint, "k2");
    EXPECT_EQ(store_->GetDevice(made.id)->admission, Admission::kAdmitted);
}

}  // namespace
}  // namespace console
