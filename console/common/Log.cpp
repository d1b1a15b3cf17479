/*
 * Writes log lines to stderr as text or as JSON objects, one line per call. Log drops messages
 * below the current level, stamps the rest in UTC, cleans the message through AppendClean and
 * writes under a mutex. Level and format are atomics, so they can be changed while other threads
 * log. Sanitize cleans and shortens text for use inside a message, and LogThrottle lets callers
 * space out repeated reports.
 */
#include "console/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "console/Json.h"

namespace console {
namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
std::atomic<int> g_format{static_cast<int>(LogFormat::kText)};
std::mutex g_mutex;
const char* LevelName(LogLevel level)
{
    switch (level) {
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kError:
            return "error";
    }
    return "?";
}

bool IsControl(std::uint32_t cp)
{
    // Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F, where some terminals also find
    // escape sequences. The test is on decoded code points, so continuation bytes of ordinary
    // characters are not caught.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Appends text cleaned of what a terminal or a log reader would act on; lineBreaks: what '\n',
// '\r' and '\t' become.
void AppendClean(std::string& out, std::string_view text, char lineBreaks)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint32_t cp = 0;
        // Decoding steps over one byte on failure, so each invalid byte gives one '?'.
        if (!DecodeUtf8(text, i, cp)) {
            out.push_back('?');
        } else if (cp == '\n' || cp == '\r' || cp == '\t') {
            out.push_back(lineBreaks);
        } else if (IsControl(cp)) {
            out.push_back('?');
        } else {
            out.append(text.substr(start, i - start));
        }
    }
}
}  // namespace

void SetLogLevel(LogLevel level)
{
    // Relaxed order is enough because no other data is published through the level; a thread may
    // briefly still see the old one.
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel CurrentLogLevel()
{
    return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed));
}

void SetLogFormat(LogFormat format)
{
    g_format.store(static_cast<int>(format), std::memory_order_relaxed);
}

bool LogEnabled(LogLevel level)
{
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

std::optional<LogLevel> LogLevelFromName(std::string_view name)
{
    // Compares with the names that LevelName prints, so a new level must be added both there and
    // to this list. The match is case-sensitive.
    for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError})
        if (name == LevelName(level)) return level;
    return std::nullopt;
}

std::optional<LogFormat> LogFormatFromName(std::string_view name)
{
    if (name == "text") return LogFormat::kText;
    if (name == "json") return LogFormat::kJson;
    return std::nullopt;
}

void Log(LogLevel level, std::string_view component, std::string_view text)
{
    if (!LogEnabled(level)) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The remainder keeps only the part within the second: 1700000000123 ms gives 123, printed as
    // ".123Z".
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    // gmtime_r fills the caller's own buffer; gmtime would share a static one between logging
    // threads.
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ", millis);
    std::string line;
    line.reserve(text.size() + 96);
    if (g_format.load(std::memory_order_relaxed) == static_cast<int>(LogFormat::kJson)) {
        // The cleaned text, serialised with replacement: one JSON object that never spans lines.
        std::string message, where;
        AppendClean(message, text, ' ');
        AppendClean(where, component, ' ');
        const nlohmann::json object{{"time", std::string(stamp) + ms},
                                    {"level", LevelName(level)},
                                    {"component", where},
                                    {"message", message}};
        line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        line.append(stamp)
            .append(ms)
            .append(" ")
            .append(LevelName(level))
            .append(" ")
            .append(component)
            .append(": ");
        AppendClean(line, text, ' ');
    }
    line.push_back('\n');
    // The line is complete before the lock is taken, so threads format in parallel and only the
    // write is serialised, which keeps lines from mixing.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Sanitize(std::string_view text, std::size_t max)
{
    // max bounds the bytes kept from text, not the result: "abcdefgh" with max 5 becomes
    // "abcde...", eight bytes. The cut falls between characters.
    const std::string_view kept = Utf8Prefix(text, max);
    std::string out;
    out.reserve(kept.size() + 3);
    AppendClean(out, kept, '?');
    if (kept.size() < text.size()) out += "...";
    return out;
}

bool LogThrottle::Allow(std::int64_t nowMs, std::int64_t& heldBack)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // any_ lets the first call through whatever the clock value is. Later calls inside the
    // interval only raise held_, which the next allowed call hands over and resets.
    if (any_ && nowMs - last_ < intervalMs_) {
        ++held_;
        return false;
    }
    any_ = true;
    last_ = nowMs;
    heldBack = held_;
    held_ = 0;
    return true;
}

}  // namespace console
