// Where EventLogger's events go: one line each in a log file that is rotated at a size limit,
// and an event sink (the Application event log) that hears a run of identical events once.
// The clock and the sink are passed in, so both rules can be exercised without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace basekit {

enum class LogLevel { kInfo, kWarning, kError };

class LogWriter {
public:
    // Seconds since 1970-01-01 UTC.
    using Clock = std::function<std::int64_t()>;
    using EventSink = std::function<void(LogLevel level, const std::wstring& text)>;

    // The file is rotated before a line would take it past this size.
    static constexpr std::uint64_t kRotateBytes = 4 * 1024 * 1024;
    // An event repeated without another one between reaches the sink again after this long.
    static constexpr std::int64_t kRepeatSeconds = 60 * 60;

    LogWriter(std::wstring filePath, Clock clock, EventSink sink, std::uint64_t rotateBytes = kRotateBytes,
              std::int64_t repeatSeconds = kRepeatSeconds);

    // Appends "<UTC time> <LEVEL> <text on one line>" to the file and hands the event to the
    // sink unless it repeats the previous event within the interval. Never throws.
    void Write(LogLevel level, const std::wstring& text) noexcept;

    // The one previous file kept: "<file>.1".
    static std::wstring RotatedPath(const std::wstring& filePath) { return filePath + L".1"; }

private:
    bool ShouldReachSink(LogLevel level, const std::wstring& text, std::int64_t now);
    void AppendLine(const std::string& line);

    const std::wstring filePath_;
    const Clock clock_;
    const EventSink sink_;
    const std::uint64_t rotateBytes_;
    const std::int64_t repeatSeconds_;

    std::mutex mutex_;
    bool hasLast_ = false;
    LogLevel lastLevel_ = LogLevel::kInfo;
    std::wstring lastText_;
    std::int64_t lastSentAt_ = 0;  // when the previous event last reached the sink
};

}  // namespace basekit
