// The storage executor: order per key, bounds per key and in total, periodic jobs not piled up,
// and nothing a job throws stopping the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ExecutorTesting.h"
#include "console/StorageExecutor.h"

namespace console {
namespace {

using test_support::Limits;
using test_support::WaitFor;

// Holds the executor's only thread until released.
struct Gate {
    // Must be declared before opened, which is initialized from its future.
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    std::atomic<bool> entered{false};
    // Returns once the worker is inside the gate job. Without that wait the job might still sit in
    // the queue and count against the bounds a test is about to fill. A failed ASSERT leaves this
    // function only, not the test that called it.
    void Hold(StorageExecutor& e)
    {
        ASSERT_TRUE(e.PostJob("gate", [this] {
            entered = true;
            opened.wait();
        }));
        ASSERT_TRUE(WaitFor([this] { return entered.load(); }));
    }
};

TEST(StorageExecutor, KeepsEachKeysOrderWhileKeysRunSideBySide)
{
    // Both bounds lie far above the 4000 jobs posted, so none is shed.
    StorageExecutor e(4, Limits(100000, 1000000));
    constexpr int kKeys = 8, kJobs = 500;
    std::vector<std::vector<int>> seen(kKeys);
    std::vector<std::uint64_t> keys;
    for (int k = 0; k < kKeys; ++k) keys.push_back(e.NewKey());
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int k = 0; k < kKeys; ++k) {
        // One poster for each key, so the order in which a key's jobs were posted is known.
        posters.emplace_back([&, k] {
            for (int j = 0; j < kJobs; ++j)
                EXPECT_EQ(e.Post(keys[k], [&, k, j] { seen[k].push_back(j), ++done; }),
                          StorageExecutor::Posted::kQueued);
        });
    }
    for (auto& t : posters) t.join();
    // Each job counts itself after its push_back, so at 4000 the vectors are complete and can be
    // read without a lock.
    ASSERT_TRUE(WaitFor([&] { return done == kKeys * kJobs; }));
    for (int k = 0; k < kKeys; ++k) {
        ASSERT_EQ(seen[k].size(), static_cast<std::size_t>(kJobs));
        for (int j = 0; j < kJobs; ++j) ASSERT_EQ(seen[k][j], j) << "key " << k;
    }
}

TEST(StorageExecutor, ShedsPastTheBoundOfAKeyAndOfAll)
{
    StorageExecutor e(1, Limits(3, 5));
    Gate gate;
    gate.Hold(e);
    const auto a = e.NewKey(), b = e.NewKey(), c = e.NewKey();
    std::atomic<int> ran{0};
    auto job = [&] { ++ran; };
    // Key a takes its 3 places and its fourth job is refused; b brings the total to 5, so c is
    // refused although it has nothing waiting. The running gate job takes no place.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.Post(a, job), StorageExecutor::Posted::kQueued);
    EXPECT_EQ(e.Post(a, job), StorageExecutor::Posted::kKeyFull);
    EXPECT_EQ(e.Post(b, job), StorageExecutor::Posted::kQueued);
    EXPECT_EQ(e.Post(b, job), StorageExecutor::Posted::kQueued);
    EXPECT_EQ(e.Post(c, job), StorageExecutor::Posted::kTotalFull);
    EXPECT_TRUE(e.PostAlways(c, job));  // a hello or a close is never shed
    gate.open.set_value();
    // Three of a, two of b and the one of c that was posted past the bound.
    ASSERT_TRUE(WaitFor([&] { return ran == 6; }));
    EXPECT_EQ(e.Post(a, job), StorageExecutor::Posted::kQueued);  // room again
    e.Stop();
    EXPECT_EQ(ran, 7);  // Stop ran what was queued
    EXPECT_EQ(e.Post(a, job), StorageExecutor::Posted::kStopped);
}

TEST(StorageExecutor, BoundsTheBytesWaitingPerKeyAndInAll)
{
    StorageExecutor::Limits limits;
    // Counts are set high so that only the bytes decide.
    limits.perKeyJobs = limits.totalJobs = 1000;
    limits.perKeyBytes = 10 << 20;
    limits.totalBytes = 15 << 20;
    StorageExecutor e(1, limits);
    Gate gate;
    gate.Hold(e);
    const auto a = e.NewKey(), b = e.NewKey();
    const std::size_t mib = 1 << 20;
    std::atomic<int> ran{0};
    auto job = [&] { ++ran; };
    // Key a may reach its bound exactly, 6 + 4 = 10 MiB, but not pass it; likewise b fits with 5
    // MiB, 15 in all, and not with 6.
    EXPECT_EQ(e.Post(a, job, 6 * mib), StorageExecutor::Posted::kQueued);
    EXPECT_EQ(e.Post(a, job, 5 * mib), StorageExecutor::Posted::kKeyFull);  // 11 MiB for one key
    EXPECT_EQ(e.Post(a, job, 4 * mib), StorageExecutor::Posted::kQueued);
    EXPECT_EQ(e.Post(b, job, 6 * mib), StorageExecutor::Posted::kTotalFull);  // 16 MiB in all
    EXPECT_EQ(e.Post(b, job, 5 * mib), StorageExecutor::Posted::kQueued);
    gate.open.set_value();
    ASSERT_TRUE(WaitFor([&] { return ran == 3; }));
    EXPECT_EQ(e.Post(b, job, 12 * mib), StorageExecutor::Posted::kQueued);  // alone, a large one passes
}

TEST(StorageExecutor, APeriodicJobIsNotQueuedTwice)
{
    StorageExecutor e(1, Limits(10, 10));
    Gate gate;
    gate.Hold(e);
    std::atomic<int> ticks{0};
    EXPECT_TRUE(e.PostJob("tick", [&] { ++ticks; }));
    // The first tick still waits behind the gate, so the same name is refused each time.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.PostJob("tick", [&] { ++ticks; }));
    gate.open.set_value();
    ASSERT_TRUE(WaitFor([&] { return ticks == 1; }));
    // Polled, because the count rises inside the job and the name may become free only after the
    // job has returned.
    ASSERT_TRUE(WaitFor([&] { return e.PostJob("tick", [&] { ++ticks; }); }));
    ASSERT_TRUE(WaitFor([&] { return ticks == 2; }));
}

TEST(StorageExecutor, WhatAJobThrowsStaysInsideAndTheNextJobsRun)
{
    StorageExecutor e(2, Limits(100, 100));
    const auto key = e.NewKey();
    std::atomic<int> ran{0};
    testing::internal::CaptureStderr();
    e.Post(key, [] { throw std::runtime_error("disk I/O error"); });
    // Not derived from std::exception, so a handler for that type alone would let it through.
    e.Post(key, [] { throw 42; });
    e.Post(key, [&] { ++ran; });
    // All three jobs share a key and run in order, so this count also proves that both throwing
    // jobs are over.
    ASSERT_TRUE(WaitFor([&] { return ran == 1; }));
    e.Stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("disk I/O error"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown exception"), std::string::npos) << "logged once per interval: " << log;
}

}  // namespace
}  // namespace console
