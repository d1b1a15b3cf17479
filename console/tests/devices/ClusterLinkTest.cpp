// Two servers' event buses joined through one PostgreSQL database (started by the test program).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../storage/TestPostgres.h"
#include "console/ClusterLink.h"
#include "console/EventBus.h"
#include "console/Store.h"

namespace console {
namespace {

struct Server {
    std::unique_ptr<Store> store;
    EventBus events;
    std::unique_ptr<ClusterLink> link;
    std::mutex mutex;
    std::vector<nlohmann::json> heard;

    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.size();
    }
};

class ClusterLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(TestPostgres::Get().FreshDatabase(database_, error)) << error;
        for (auto* s : {&a_, &b_}) {
            s->store = Open(error);
            ASSERT_TRUE(s->store) << error;
            s->link = std::make_unique<ClusterLink>(*s->store, s->events);
            ASSERT_TRUE(s->link->Join(
                s == &a_ ? "a" : "b", [](std::function<void()> f) { f(); }, error))
                << error;
            s->events.Subscribe([s](const nlohmann::json& e) {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->heard.push_back(e);
            });
        }
    }
    void TearDown() override
    {
        for (auto* s : {&a_, &b_})
            if (s->store) s->store->StopListening();
    }
    std::unique_ptr<Store> Open(std::string& error)
    {
        return Store::Open("postgres:" + TestPostgres::Get().ConnInfo(database_), "/", error);
    }
    static bool WaitFor(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::string database_;
    Server a_, b_;
};

TEST_F(ClusterLinkTest, AnEventReachesTheOtherServerOnceAndNeverComesBack)
{
    a_.events.Publish({{"type", "report"}, {"device", 7}, {"kind", "process_list"}});
    const std::string big(20000, 'x');  // longer than a notification carries
    b_.events.Publish({{"type", "alert"}, {"detail", big}});
    ASSERT_TRUE(WaitFor([&] { return a_.Count() == 2 && b_.Count() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time for a copy that should not come
    ASSERT_EQ(a_.Count(), 2u);
    ASSERT_EQ(b_.Count(), 2u);
    EXPECT_EQ(a_.heard[0]["device"], 7);  // its own, delivered at once
    EXPECT_EQ(a_.heard[1]["detail"], big);
    EXPECT_EQ(b_.heard[0]["detail"], big);
    EXPECT_EQ(b_.heard[1]["kind"], "process_list");
}

TEST_F(ClusterLinkTest, AServerIdIsTakenByOneRunningServerOnly)
{
    std::string error;
    EventBus events;
    auto other = Open(error);
    ASSERT_TRUE(other) << error;
    ClusterLink twin(*other, events);
    EXPECT_FALSE(twin.Join(
        "a", [](std::function<void()> f) { f(); }, error));
    EXPECT_NE(error.find("already uses the server id"), std::string::npos) << error;
}

}  // namespace
}  // namespace console
