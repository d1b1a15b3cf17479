// The server's periodic work in one place: named jobs, each run every period. A job runs on the
// executor it was added with (by default posted to the network threads; a job that waits for the
// database is given the storage executor's post), never twice at once (a run still going when
// the next is due is skipped), and what it throws is logged through Guarded and it runs again
// next period.
//
// Threads: Add and Start before the io_context runs or from any thread; Stop from a thread that
// is not running the jobs (it waits for runs in progress).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace console {

class Scheduler {
public:
    // Hands a run to an executor (e.g. [&](auto f) { asio::post(pool, std::move(f)); }).
    using Post = std::function<void(std::function<void()>)>;

    explicit Scheduler(boost::asio::io_context& io);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // post: where each run goes (empty: the io_context).
    void Add(std::string name, std::chrono::milliseconds period, std::function<void()> run,
             Post post = nullptr);
    // Arms every job: the first run is one period from now.
    void Start();
    // No new runs from now (does not wait).
    void Halt();
    // Halt, then wait at most `most` for runs in progress. False when one was still running.
    bool Stop(std::chrono::milliseconds most = std::chrono::seconds(30));

    struct JobStats {
        std::string name;
        std::int64_t runs, failures, skipped;
    };
    std::vector<JobStats> Stats() const;

private:
    struct Job;
    void Arm(const std::shared_ptr<Job>& job);
    void Due(const std::shared_ptr<Job>& job);

    boost::asio::io_context& io_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace console
