// One line per event on standard error: time, level, component, text (or, with the JSON format,
// one JSON object per line with the fields time, level, component and message). Every line is cleaned on
// its way out (control characters, C1 controls and bytes that are not UTF-8 become '?'), so text
// from an agent can neither forge nor break log lines nor drive the terminal that shows them;
// Sanitize also bounds such text where it is put into a line.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace console {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

enum class LogFormat { kText, kJson };

// The least level written; any thread, at any time (a reload of the settings may call it).
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();
void SetLogFormat(LogFormat format);
// "error", "warning", "info", "debug"; "text", "json".
std::optional<LogLevel> LogLevelFromName(std::string_view name);
std::optional<LogFormat> LogFormatFromName(std::string_view name);

void Log(LogLevel level, std::string_view component, std::string_view text);
// Whether a line of this level would be written: one relaxed atomic load.
bool LogEnabled(LogLevel level);
// The text is made only when its level is on, so a line that is off costs no concatenation:
//   LogLazy(LogLevel::kDebug, "agents", [&] { return "packet " + std::to_string(type); });
template <typename MakeText>
inline void LogLazy(LogLevel level, std::string_view component, MakeText&& make)
{
    if (LogEnabled(level)) Log(level, component, make());
}
inline void LogInfo(std::string_view c, std::string_view t)
{
    Log(LogLevel::kInfo, c, t);
}
inline void LogWarning(std::string_view c, std::string_view t)
{
    Log(LogLevel::kWarning, c, t);
}
inline void LogError(std::string_view c, std::string_view t)
{
    Log(LogLevel::kError, c, t);
}

// Text fit for a log line or a terminal: C0 controls, DEL, C1 controls (U+0080..U+009F) and bytes
// that are not UTF-8 become '?'; cut at max bytes on a character boundary (with "..." appended).
std::string Sanitize(std::string_view text, std::size_t max = 200);

// Lets one line through per interval and counts those held back, for faults that may repeat at
// the rate packets arrive (a failing database, a flooding agent). Any thread.
class LogThrottle {
public:
    explicit LogThrottle(std::int64_t intervalMs) : intervalMs_(intervalMs) {}
    // Whether to log at nowMs; heldBack is set to the lines held back since the last one let through.
    bool Allow(std::int64_t nowMs, std::int64_t& heldBack);

private:
    std::mutex mutex_;  // a leaf: nothing is called while it is held
    std::int64_t intervalMs_;
    std::int64_t last_ = 0;
    bool any_ = false;
    std::int64_t held_ = 0;
};

}  // namespace console
