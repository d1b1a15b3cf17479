#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console/Store.h"

namespace console {
namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/console-store-XXXXXX";
        folder_ = mkdtemp(pattern);
        store_ = Open();
    }
    void TearDown() override
    {
        store_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::unique_ptr<Store> Open()
    {
        std::string error;
        auto store = Store::Open("sqlite:console.db", folder_, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    std::string folder_;
    std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, HostileNamesAreDataAndFiltersPageAndSortOnTheServer)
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

TEST_F(StoreTest, ActionsMoveOnlyFromTheStateTheyAreInAndSurviveReopening)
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

TEST_F(StoreTest, SamplesFoldIntoHourlyAveragesAndTheSeriesSpansBoth)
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

TEST_F(StoreTest, OneOpenAlertPerRuleAndDeviceAndUniqueUsers)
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
    EXPECT_TRUE(store_->CreateUser(u));
    EXPECT_FALSE(store_->CreateUser(u));
    EXPECT_EQ(store_->CountAdministrators(), 1);
    EXPECT_TRUE(store_->RemoveDevice(d.id));  // takes its alerts with it
    EXPECT_TRUE(store_->ListAlerts(std::nullopt, std::nullopt, 0, 10, &total).empty());
}

}  // namespace
}  // namespace console
