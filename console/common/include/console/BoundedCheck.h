// Runs a check (a trivial database query) on a thread of its own and waits at most a bound for
// it, so that a hung database makes the check fail in time instead of hanging its caller. While a
// check that overran still runs, later calls wait for it within their own bound and fail rather
// than pile up threads; its result, when it comes, is dropped.
//
// Threads: Run from any thread, one caller at a time or many; the destructor waits for a check in
// progress (the owner destroys it before what the check uses).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace console {

class BoundedCheck {
public:
    BoundedCheck();
    ~BoundedCheck();
    BoundedCheck(const BoundedCheck&) = delete;
    BoundedCheck& operator=(const BoundedCheck&) = delete;

    // True when check returned within bound without throwing; else false with error set.
    bool Run(std::function<void()> check, std::chrono::milliseconds bound, std::string& error);

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<void()> pending_;  // the check handed to the thread
    bool busy_ = false;              // a check is pending or running
    bool stopping_ = false;
    std::uint64_t finished_ = 0;  // checks completed, so that a caller knows its own ended
    std::uint64_t started_ = 0;
    std::string lastError_;
    std::thread thread_;
};

}  // namespace console
