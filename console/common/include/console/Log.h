// One line per event on standard error: time, level, component, text. Text that came from an
// agent is passed through Sanitize first so that it cannot forge or break log lines.
#pragma once

#include <string>
#include <string_view>

namespace console {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

void SetLogLevel(LogLevel level);
void Log(LogLevel level, std::string_view component, std::string_view text);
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

// Control characters become '?', and the text is cut at max bytes (with "..." appended).
std::string Sanitize(std::string_view text, std::size_t max = 200);

}  // namespace console
