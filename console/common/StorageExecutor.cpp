/*
 * Runs storage jobs on a pool of threads, in order and one at a time within a key, in parallel
 * between keys. Enqueue puts a job into its key's strand and lists the key in ready_; Work takes
 * one job from the first ready key, runs it unlocked and lists the key again if more wait. Post
 * respects the limits, PostAlways does not, and PostJob refuses a named job that is still queued
 * or running. One mutex guards all queues and counters.
 */
#include "console/StorageExecutor.h"

#include <exception>

#include "console/Clock.h"
#include "console/Metrics.h"

namespace console {

StorageExecutor::StorageExecutor(unsigned threads, const Limits& limits) : limits_(limits)
{
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

StorageExecutor::~StorageExecutor()
{
    Stop();
}

std::uint64_t StorageExecutor::NewKey()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nextKey_++;
}

StorageExecutor::Posted StorageExecutor::Post(std::uint64_t key, std::function<void()> job, std::size_t bytes)
{
    Posted result = Posted::kQueued;
    Enqueue(key, Job{std::move(job), bytes}, true, result);
    return result;
}

bool StorageExecutor::PostAlways(std::uint64_t key, std::function<void()> job)
{
    Posted result = Posted::kQueued;
    return Enqueue(key, Job{std::move(job), 0}, false, result);
}

bool StorageExecutor::Enqueue(std::uint64_t key, Job job, bool bounded, Posted& result)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            result = Posted::kStopped;
            return false;
        }
        Strand& strand = strands_[key];
        // The byte limit applies only when something is already waiting, so one job larger than
        // the limit can still get through. With perKeyBytes 100 and 80 bytes waiting, a job of 30
        // is refused; with an empty strand, one of 500 passes this test. The running job is not
        // counted.
        if (bounded && (strand.jobs.size() >= limits_.perKeyJobs ||
                        (!strand.jobs.empty() && strand.bytes + job.bytes > limits_.perKeyBytes))) {
            result = Posted::kKeyFull;
        } else if (bounded && (queued_ >= limits_.totalJobs ||
                               (queued_ > 0 && queuedBytes_ + job.bytes > limits_.totalBytes))) {
            result = Posted::kTotalFull;
        }
        if (result != Posted::kQueued) {
            // The lookup above may have created this strand, so a refused job must not leave it
            // behind. A scheduled one stays, because a worker will look it up again.
            if (strand.jobs.empty() && !strand.scheduled) strands_.erase(key);
            return false;
        }
        strand.bytes += job.bytes;
        queuedBytes_ += job.bytes;
        strand.jobs.push_back(std::move(job));
        ++queued_;
        // scheduled stays set while a worker runs the key's job, so the key is in ready_ at most
        // once and no two workers serve it together.
        if (!strand.scheduled) {
            strand.scheduled = true;
            ready_.push_back(key);
        }
    }
    wake_.notify_one();
    return true;
}

bool StorageExecutor::PostJob(const std::string& name, std::function<void()> job)
{
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = jobKeys_.find(name);
        // A name keeps its key for good, and keys come from the same counter as NewKey, so the two
        // cannot collide.
        if (it == jobKeys_.end()) it = jobKeys_.emplace(name, nextKey_++).first;
        key = it->second;
        bool& busy = jobBusy_[key];
        if (busy) return false;
        busy = true;
    }
    auto run = [this, key, job = std::move(job)]() mutable {
        // The destructor clears the busy mark even when the job throws; otherwise the name would
        // be refused from then on.
        struct Done {
            StorageExecutor* self;
            std::uint64_t key;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->jobBusy_[key] = false;
            }
        } done{this, key};
        job();
    };
    // The mutex is not held here, since Enqueue locks it itself. If the executor is stopping, the
    // job will never run, so the mark is taken back below.
    if (PostAlways(key, std::move(run))) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    jobBusy_[key] = false;
    return false;
}

std::size_t StorageExecutor::Queued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

// Refuses new jobs but lets the queued ones finish before the threads are joined. It must not be
// called from a job, because a worker cannot join itself.
void StorageExecutor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// Keeps exceptions inside, as one leaving a thread's function would end the process. Failure
// reports are throttled through failures_.
void StorageExecutor::Run(std::function<void()>& job)
{
    std::string what;
    // The time of each job, most of which is the database's (a device's packet stored, a periodic job).
    const ScopedTimer timed(Metrics().storageJobSeconds);
    try {
        job();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    std::int64_t heldBack = 0;
    if (failures_.Allow(NowMs(), heldBack))
        LogError("storage",
                 "a job failed and was dropped: " + Sanitize(what) +
                     (heldBack > 0 ? " (" + std::to_string(heldBack) + " more since the last report)"
                                   : std::string()));
}

void StorageExecutor::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Stopping wakes the workers, but they leave only once ready_ is empty, so jobs already
        // accepted are drained.
        wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (ready_.empty()) return;  // stopping, and nothing is left to run
        const std::uint64_t key = ready_.front();
        ready_.pop_front();
        auto it = strands_.find(key);
        std::function<void()> job = std::move(it->second.jobs.front().run);
        const std::size_t bytes = it->second.jobs.front().bytes;
        it->second.jobs.pop_front();
        it->second.bytes -= bytes;
        --queued_;
        queuedBytes_ -= bytes;
        lock.unlock();
        Run(job);
        job = nullptr;  // what it captured is released outside the lock
        lock.lock();
        // Searched again because other threads may have changed the map while it was unlocked. The
        // entry still exists, as a scheduled strand is erased only here.
        it = strands_.find(key);
        // A key with more work goes to the back of ready_, so a long strand takes turns with the
        // others.
        if (it->second.jobs.empty())
            strands_.erase(it);
        else
            ready_.push_back(key);
    }
}

}  // namespace console
