// The threads that talk to the database, apart from the network threads: the network threads
// frame and parse, then post the work here and go on serving. Work posted under one key runs in
// the order posted and never two at once (a strand: one key per agent connection, so a device's
// packets are stored in the order it sent them); work of different keys runs side by side.
//
// Bounds: each key holds at most so many waiting jobs and bytes (what the caller says a job
// weighs: a packet's size), and all keys together at most so many; a job past a bound is not
// queued (Post says which bound) and the caller sheds it and counts it.
// Work that must not be lost (a connection's hello and its close) is posted with PostAlways,
// which ignores the bounds: there is one of each per connection, and connections are bounded.
//
// Nothing a job throws leaves a worker: it is caught, logged at most once per interval, and the
// worker goes on with the next job.
//
// Threads: Post, PostAlways, PostJob, NewKey and Queued may be called from any thread, jobs
// included. Jobs run on the executor's own threads. Stop is called once, by the owner, from a
// thread that is not one of the executor's.
// Lock order: mutex_ is a leaf; it is never held while a job runs, so a job may post.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "console/Log.h"

namespace console {

class StorageExecutor {
public:
    enum class Posted { kQueued, kKeyFull, kTotalFull, kStopped };
    struct Limits {
        std::size_t perKeyJobs = 256;
        std::size_t perKeyBytes = 8u << 20;
        std::size_t totalJobs = 100000;
        std::size_t totalBytes = 256u << 20;
    };

    StorageExecutor(unsigned threads, const Limits& limits);
    ~StorageExecutor();  // Stop
    StorageExecutor(const StorageExecutor&) = delete;
    StorageExecutor& operator=(const StorageExecutor&) = delete;

    // A key no one else uses (never 0).
    std::uint64_t NewKey();
    // Runs job after the jobs posted earlier under key, within the bounds; bytes: its weight.
    Posted Post(std::uint64_t key, std::function<void()> job, std::size_t bytes = 0);
    // The same, ignoring the bounds; false only once stopping.
    bool PostAlways(std::uint64_t key, std::function<void()> job);
    // Periodic work: skipped (false) while the previous run of the job of this name is still
    // waiting or running, so a stalled database does not pile up presence ticks and sweeps.
    bool PostJob(const std::string& name, std::function<void()> job);
    // Jobs waiting (not running) under every key.
    std::size_t Queued();

    // Stops taking work, runs what is queued, and joins the threads.
    void Stop();

private:
    struct Job {
        std::function<void()> run;
        std::size_t bytes = 0;
    };
    struct Strand {
        std::deque<Job> jobs;
        std::size_t bytes = 0;
        bool scheduled = false;  // in ready_, or one of its jobs is running
    };
    bool Enqueue(std::uint64_t key, Job job, bool bounded, Posted& result);
    void Work();
    void Run(std::function<void()>& job);

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::uint64_t, Strand> strands_;
    std::deque<std::uint64_t> ready_;
    std::unordered_map<std::string, std::uint64_t> jobKeys_;  // named periodic jobs
    std::unordered_map<std::uint64_t, bool> jobBusy_;
    std::size_t queued_ = 0;
    std::size_t queuedBytes_ = 0;
    std::uint64_t nextKey_ = 1;
    bool stopping_ = false;
    LogThrottle failures_{60000};
    std::vector<std::thread> threads_;
};

}  // namespace console
