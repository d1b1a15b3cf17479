/*
 * Limits how much repeated failures and busy sources can write to the log. ReportEscaped counts
 * each reported exception and logs at most one line per site in ten seconds, LineBudget allows a
 * number of lines per window, and IntervalGate tells its caller when the next action is due. All
 * three count what they hold back and report that number once output resumes.
 */
#include "console/Guard.h"

#include <chrono>
#include <map>

namespace console {
namespace {

std::atomic<std::int64_t> g_escaped{0};

std::int64_t MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void ReportEscaped(std::string_view component, std::string_view what, std::string_view error) noexcept
{
    // Counted before anything that can throw or return early, so EscapedExceptions includes the
    // suppressed reports too.
    ++g_escaped;
    try {
        // One gate per site: a failing store under a flood of packets writes one line per
        // interval, not one per packet.
        static std::mutex mutex;
        static std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> sites;
        const std::string site = std::string(component) + "/" + std::string(what);
        const std::int64_t now = MonotonicMs();
        std::int64_t skipped = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& [last, count] = sites[site];
            if (last >= 0 && now - last < 10000) {
                ++count;
                return;
            }
            last = now;
            skipped = count;
            count = 0;
        }
        // The line is built and written after the lock is released, so slow log output does not
        // hold up reports from other sites.
        std::string line = std::string(what) + " failed: " + Sanitize(error);
        if (skipped > 0) line += " (and " + std::to_string(skipped) + " times more in the last interval)";
        LogError(component, line);
    } catch (...) {
        // Out of memory while logging: the count above is all that is left.
    }
}

std::int64_t EscapedExceptions() noexcept
{
    return g_escaped.load();
}

void LineBudget::Log(LogLevel level, std::string_view component, const std::string& who,
                     const std::string& text, std::int64_t nowMs)
{
    // A new window opens only when a line arrives, so the summary of suppressed lines waits for
    // the next call after the interval. No lock is taken here: calls on one object must not
    // overlap.
    if (windowStart_ < 0 || nowMs - windowStart_ >= intervalMs_) {
        if (suppressed_ > 0)
            console::Log(LogLevel::kWarning, component,
                         who + ": " + std::to_string(suppressed_) + " further lines were suppressed");
        windowStart_ = nowMs;
        used_ = 0;
        suppressed_ = 0;
    }
    if (used_ < lines_) {
        ++used_;
        console::Log(level, component, who + ": " + text);
        return;
    }
    // Only the first line over the budget writes this notice; with lines_ at 3, the fourth line
    // triggers it and the fifth is merely counted.
    if (suppressed_ == 0)
        console::Log(
            LogLevel::kWarning, component,
            who + ": suppressing further lines for up to " + std::to_string(intervalMs_ / 1000) + " s");
    ++suppressed_;
    ++suppressedTotal_;
}

// Writes skipped only when it returns true; on false the caller's variable keeps its old value.
bool IntervalGate::Due(std::int64_t nowMs, std::int64_t& skipped)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ >= 0 && nowMs - last_ < intervalMs_) {
        ++skipped_;
        return false;
    }
    last_ = nowMs;
    skipped = skipped_;
    skipped_ = 0;
    return true;
}

}  // namespace console
