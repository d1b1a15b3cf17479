/*
 * Formats each message as one line, timed in UTC to the millisecond, and writes it to standard
 * error. The level threshold is atomic and the whole line is built before the mutex is taken, so
 * threads wait for each other only while writing.
 */
#include "console/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace console {
namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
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
}  // namespace

void SetLogLevel(LogLevel level)
{
    g_level = static_cast<int>(level);
}

void Log(LogLevel level, std::string_view component, std::string_view text)
{
    // Relies on LogLevel being declared from least to most severe.
    if (static_cast<int>(level) < g_level) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string line;
    line.reserve(text.size() + 64);
    line.append(stamp).append(".");
    char ms[8];
    std::snprintf(ms, sizeof ms, "%03dZ ", millis);
    line.append(ms).append(LevelName(level)).append(" ").append(component).append(": ");
    // Line breaks become spaces so that one call can't produce two lines.
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Sanitize(std::string_view text, std::size_t max)
{
    std::string out;
    out.reserve(std::min(text.size(), max) + 3);
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        // As unsigned, bytes from 0x80 up pass unchanged; a signed char would be negative and
        // count as a control character.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    // The dots come on top of max, so the result can be max + 3 bytes long.
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace console
