// What keeps a failing handler inside the handler, the periodic jobs, and the limits both ports
// share.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "console/ConnectionLimits.h"
#include "console/Guard.h"
#include "console/Scheduler.h"

namespace console {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds most = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Guarded, CatchesEveryKindOfExceptionAndCountsIt)
{
    const auto before = EscapedExceptions();
    EXPECT_TRUE(Guarded("test", "nothing", [] {}));
    EXPECT_FALSE(Guarded("test", "a standard exception", [] { throw std::runtime_error("disk full"); }));
    EXPECT_FALSE(Guarded("test", "anything else", [] { throw 42; }));
    EXPECT_EQ(EscapedExceptions(), before + 2);
}

TEST(Guarded, EachPlaceLogsOncePerIntervalWithACountOfTheRest)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) Guarded("test", "a flooded place", [] { throw std::runtime_error("full"); });
    Guarded("test", "another place", [] { throw std::runtime_error("gone"); });
    const std::string out = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("a flooded place failed: full"), 1) << out;
    EXPECT_EQ(count("another place failed: gone"), 1) << out;
}

TEST(Guarded, AGuardedCompletionHandlerThatThrowsLeavesTheOthersRunning)
{
    asio::io_context io;
    asio::steady_timer timer(io);
    bool after = false;
    timer.expires_after(1ms);
    timer.async_wait(
        Guard("test", "a timer", [](boost::system::error_code) { throw std::runtime_error("x"); }));
    asio::post(io, [&] { after = true; });
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(after);
}

TEST(RunGuarded, AnUnguardedHandlerThatThrowsDoesNotEndTheThread)
{
    asio::io_context io;
    bool ranAfter = false;
    const auto before = EscapedExceptions();
    asio::post(io, [] { throw std::runtime_error("a handler without its own guard"); });
    asio::post(io, [] { throw "not even a std::exception"; });
    asio::post(io, [&] { ranAfter = true; });
    std::thread t([&] { RunGuarded(io); });
    t.join();  // returns once the work is done: the throws did not end it early
    EXPECT_TRUE(ranAfter);
    EXPECT_EQ(EscapedExceptions(), before + 2);
}

TEST(Scheduler, AJobThatThrowsRunsAgainAndAJobGoesToItsExecutor)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread network([&] { RunGuarded(io); });
    asio::thread_pool storage(1);
    std::atomic<int> failing{0};
    std::atomic<bool> onStorage{false}, elsewhere{false};
    {
        Scheduler scheduler(io);
        scheduler.Add("failing", 5ms, [&] {
            ++failing;
            throw std::runtime_error("the database is gone");
        });
        scheduler.Add(
            "storage", 5ms,
            [&] { (storage.get_executor().running_in_this_thread() ? onStorage : elsewhere) = true; },
            [&](std::function<void()> f) { asio::post(storage, std::move(f)); });
        scheduler.Start();
        EXPECT_TRUE(WaitUntil([&] { return failing >= 3 && onStorage; }));
        EXPECT_TRUE(scheduler.Stop());
        const auto stats = scheduler.Stats();
        ASSERT_EQ(stats.size(), 2u);
        EXPECT_EQ(stats[0].name, "failing");
        EXPECT_GE(stats[0].failures, 3);
        EXPECT_EQ(stats[1].failures, 0);
    }
    EXPECT_FALSE(elsewhere);
    work.reset();
    io.stop();
    network.join();
    storage.join();
}

TEST(Scheduler, StopWaitsForARunInProgressAndNoRunStartsAfter)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread network([&] { RunGuarded(io); });
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> runs{0};
    Scheduler scheduler(io);
    scheduler.Add("slow", 1ms, [&] {
        ++runs;
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    scheduler.Start();
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    EXPECT_TRUE(scheduler.Stop());
    EXPECT_TRUE(finished);
    const int stoppedAt = runs;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, stoppedAt);
    work.reset();
    io.stop();
    network.join();
}

TEST(LineBudget, AConnectionWritesItsShareThenOneSuppressionLineThenTheCount)
{
    LineBudget budget(3, 1000);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) budget.Log(LogLevel::kWarning, "agents", "10.0.0.1:5", "bad packet", 0);
    budget.Log(LogLevel::kWarning, "agents", "10.0.0.1:5", "bad packet", 1000);  // a new interval
    const std::string out = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("10.0.0.1:5: bad packet"), 4) << out;
    EXPECT_EQ(count("suppressing further lines"), 1) << out;
    EXPECT_EQ(count("7 further lines were suppressed"), 1) << out;
    EXPECT_EQ(budget.Suppressed(), 7);
}

TEST(AddressCounts, LimitsEachAddressOnItsOwn)
{
    AddressCounts counts(2);
    EXPECT_TRUE(counts.TryAdd("10.0.0.1"));
    EXPECT_TRUE(counts.TryAdd("10.0.0.1"));
    EXPECT_FALSE(counts.TryAdd("10.0.0.1"));
    EXPECT_TRUE(counts.AtLimit("10.0.0.1"));
    EXPECT_TRUE(counts.TryAdd("10.0.0.2"));
    counts.Remove("10.0.0.1");
    EXPECT_TRUE(counts.TryAdd("10.0.0.1"));
    counts.Add("10.0.0.1");  // in place of an evicted one
    EXPECT_EQ(counts.Count("10.0.0.1"), 3);
    AddressCounts unlimited(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(unlimited.TryAdd("10.0.0.1"));
    EXPECT_FALSE(unlimited.AtLimit("10.0.0.1"));
}

TEST(DescriptorBudget, SharesTheLimitBelowTheReserve)
{
    struct Case {
        std::int64_t limit, reserve, maxHttp, maxAgents;
        std::int64_t wantReserve, wantHttp, wantAgents;
    };
    const Case cases[] = {
        {20000, 128, 512, 100000, 128, 512, 19360},  // a raised limit: HTTPS takes its whole cap
        {1024, 128, 512, 100000, 128, 448, 448},     // the usual default limit: at most half for HTTPS
        {300, 16, 512, 100000, 16, 142, 142},
        {20000, 128, 512, 1000, 128, 512, 1000},  // max_agents bounds the agents' share
        {100, 128, 512, 100000, 50, 25, 25},      // a reserve larger than half the limit is cut to half
    };
    for (const auto& c : cases) {
        const auto b = DescriptorBudget::Of(c.limit, c.reserve, c.maxHttp, c.maxAgents);
        EXPECT_EQ(b.reserve, c.wantReserve) << c.limit;
        EXPECT_EQ(b.http, c.wantHttp) << c.limit;
        EXPECT_EQ(b.agents, c.wantAgents) << c.limit;
        EXPECT_LE(b.reserve + b.http + b.agents, c.limit) << c.limit;
    }
}

TEST(AcceptBackoff, GrowsToItsMostAndStartsAgainAfterAnAccept)
{
    AcceptBackoff backoff;
    std::vector<std::int64_t> pauses;
    for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next().count());
    EXPECT_EQ(pauses.front(), AcceptBackoff::kFirst.count());
    for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GE(pauses[i], pauses[i - 1]);
    EXPECT_EQ(pauses.back(), AcceptBackoff::kMost.count());
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), AcceptBackoff::kFirst);
}

}  // namespace
}  // namespace console
