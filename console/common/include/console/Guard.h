// What keeps a handler's failure inside the handler. Every completion handler, timer, posted job
// and signal handler of the server runs its body through Guarded: an exception is logged (each
// site at most once per interval, with a count) and swallowed, so one bad packet or one failing
// call never leaves io_context::run and ends the process.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "console/Log.h"

namespace console {

// Logs that what failed in component threw (rate-limited per site) and counts it.
void ReportEscaped(std::string_view component, std::string_view what, std::string_view error) noexcept;
// Exceptions caught by Guarded since the start (for health figures and tests).
std::int64_t EscapedExceptions() noexcept;

// Runs f; returns false when it threw (the exception is reported, never rethrown).
template <typename F>
bool Guarded(std::string_view component, std::string_view what, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (const std::exception& e) {
        ReportEscaped(component, what, e.what());
    } catch (...) {
        ReportEscaped(component, what, "an exception of unknown type");
    }
    return false;
}

// A handler that runs h through Guarded: asio::post(ex, Guard("api", "a request", [..] {...})).
template <typename H>
auto Guard(std::string_view component, std::string_view what, H&& h)
{
    return [component, what, h = std::forward<H>(h)](auto&&... args) mutable noexcept {
        Guarded(component, what, [&] { h(std::forward<decltype(args)>(args)...); });
    };
}

// Runs io until it is stopped; a handler that lets an exception escape is reported and the thread
// goes on running the others (the handlers guard themselves; this is the last line).
inline void RunGuarded(boost::asio::io_context& io)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            ReportEscaped("server", "a network thread's handler", e.what());
        } catch (...) {
            ReportEscaped("server", "a network thread's handler", "an exception of unknown type");
        }
    }
}

// Bounds what one connection can write to the log: up to `lines` lines per interval, then one
// line that says further lines are suppressed, and when the interval ends one line with how many
// were. Not thread-safe: one per connection, used on its strand.
class LineBudget {
public:
    static constexpr int kLines = 10;
    static constexpr std::int64_t kIntervalMs = 60000;

    explicit LineBudget(int lines = kLines, std::int64_t intervalMs = kIntervalMs)
        : lines_(lines), intervalMs_(intervalMs)
    {
    }
    // Logs text (already sanitised) unless this connection's budget is spent; who names the
    // connection in the suppression lines.
    void Log(LogLevel level, std::string_view component, const std::string& who, const std::string& text,
             std::int64_t nowMs);
    std::int64_t Suppressed() const { return suppressedTotal_; }

private:
    int lines_;
    std::int64_t intervalMs_;
    std::int64_t windowStart_ = -1;
    int used_ = 0;
    std::int64_t suppressed_ = 0;
    std::int64_t suppressedTotal_ = 0;
};

// "Once per interval" for one log site shared by threads: Due says whether to log now and how
// many occurrences were not logged since the last line.
class IntervalGate {
public:
    explicit IntervalGate(std::int64_t intervalMs) : intervalMs_(intervalMs) {}
    bool Due(std::int64_t nowMs, std::int64_t& skipped);

private:
    std::mutex mutex_;
    std::int64_t intervalMs_;
    std::int64_t last_ = -1;
    std::int64_t skipped_ = 0;
};

}  // namespace console
