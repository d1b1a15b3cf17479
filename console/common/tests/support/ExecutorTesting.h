// What tests of work run on the storage executor share: bounds by count only, and a wait that
// polls with a deadline instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "console/StorageExecutor.h"

namespace console::test_support {

// Bounds by count only, as tests of order and shedding want them.
inline StorageExecutor::Limits Limits(std::size_t perKey, std::size_t total)
{
    StorageExecutor::Limits l;
    l.perKeyJobs = perKey;
    l.totalJobs = total;
    l.perKeyBytes = l.totalBytes = std::size_t(1) << 40;
    return l;
}

// True once done() is, false after 20 s.
inline bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace console::test_support
