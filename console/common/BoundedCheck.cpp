/*
 * Runs a caller's check on one worker thread so that the caller waits no longer than its bound.
 * Run hands over one check at a time under the mutex, and Work executes it unlocked and reports
 * back through the counters and lastError_. A check that overruns is not cancelled: it keeps the
 * worker busy and later callers wait behind it.
 */
#include "console/BoundedCheck.h"

#include <exception>

namespace console {

BoundedCheck::BoundedCheck() : thread_([this] { Work(); }) {}

// The join waits for a check in progress, so whatever the check uses must outlive this object.
BoundedCheck::~BoundedCheck()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool BoundedCheck::Run(std::function<void()> check, std::chrono::milliseconds bound, std::string& error)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline covers both waits: with a 2000 ms bound, 1500 ms spent behind another check
    // leaves 500 ms for this one.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Another caller's check may be running: wait for it within the same bound, then run ours.
    if (!done_.wait_until(lock, deadline, [this] { return !busy_ || stopping_; })) {
        error = "no answer within " + std::to_string(bound.count()) + " ms (an earlier check still runs)";
        return false;
    }
    if (stopping_) {
        error = "stopping";
        return false;
    }
    busy_ = true;
    pending_ = std::move(check);
    // The ticket tells this check's end from that of an earlier one.
    const std::uint64_t mine = ++started_;
    wake_.notify_all();
    if (!done_.wait_until(lock, deadline, [&] { return finished_ >= mine; })) {
        error = "no answer within " + std::to_string(bound.count()) + " ms";
        return false;
    }
    if (!lastError_.empty()) {
        error = lastError_;
        return false;
    }
    return true;
}

void BoundedCheck::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (!pending_) return;  // stopping with nothing to run
        auto check = std::move(pending_);
        pending_ = nullptr;
        lock.unlock();
        std::string failure;
        try {
            check();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "failed";
        } catch (...) {
            failure = "failed";
        }
        lock.lock();
        lastError_ = failure;
        ++finished_;
        busy_ = false;
        done_.notify_all();
    }
}

}  // namespace console
