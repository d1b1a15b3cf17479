/*
 * Provides process-wide logging at three severities. Every call goes through Write to one lazily
 * built LogWriter, which appends a line to a text file and passes events back to ReportToEventLog
 * for the Windows event log. The writer holds back quick repeats from that callback, so the file
 * can contain more entries than the event log. The file and the event source share the base name
 * of the module path.
 */
#include <windows.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "Basekit.h"
#include "LogWriter.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

namespace {

// "C:\App\Svc.exe" gives "Svc" and "a.b.exe" gives "a.b". The dot is searched for in the file name
// alone, so one in a folder name cannot cut the path. A name that is empty after the cut, as with
// ".exe", falls back to "Basekit".
std::wstring ProgramBaseName()
{
    std::wstring path = kzwin::ModulePath();
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) {
        name.resize(dot);
    }
    return name.empty() ? std::wstring(L"Basekit") : name;
}

void ReportToEventLog(WORD type, const std::wstring& text)
{
    const kzwin::UniqueEventSource source(RegisterEventSourceW(nullptr, ProgramBaseName().c_str()));
    // Only the event log entry is lost here; LogWriter still appends the line to the file after
    // this returns.
    if (!source) {
        return;
    }
    const wchar_t* strings[1] = {text.c_str()};
    ReportEventW(source.get(), type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

WORD EventType(basekit::LogLevel level)
{
    switch (level) {
        case basekit::LogLevel::kWarning:
            return EVENTLOG_WARNING_TYPE;
        case basekit::LogLevel::kError:
            return EVENTLOG_ERROR_TYPE;
        case basekit::LogLevel::kInfo:
            break;
    }
    // Reached by kInfo and by a value outside the enumeration.
    return EVENTLOG_INFORMATION_TYPE;
}

// One writer per process, made on first use and never destroyed: threads may still log while
// the process exits.
basekit::LogWriter* ProcessLog() noexcept
{
    // Initialisation of a local static is thread-safe, so racing first calls build one writer. A
    // null result is kept as well: after a failed construction, later calls log nothing and do not
    // try again.
    static basekit::LogWriter* const writer = []() -> basekit::LogWriter* {
        // An exception leaving this noexcept function would terminate the process.
        try {
            return new basekit::LogWriter(
                EventLogger::LogFilePath(), [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                [](basekit::LogLevel level, const std::wstring& text) {
                    ReportToEventLog(EventType(level), text);
                });
        } catch (...) {
            return nullptr;
        }
    }();
    return writer;
}

void Write(basekit::LogLevel level, const std::wstring& text) noexcept
{
    if (basekit::LogWriter* writer = ProcessLog()) {
        writer->Write(level, text);
    }
}

}  // namespace

void EventLogger::WriteInfoLogEvent(const std::wstring& text)
{
    Write(basekit::LogLevel::kInfo, text);
}

void EventLogger::WriteWarningLogEvent(const std::wstring& text)
{
    Write(basekit::LogLevel::kWarning, text);
}

void EventLogger::WriteErrorLogEvent(const std::wstring& text)
{
    Write(basekit::LogLevel::kError, text);
}

// "C:\App\Svc.exe" gives "C:\App\Svc.log": the folder keeps its trailing separator, so the name is
// appended directly. A path without a separator gives a relative name, and an exception gives an
// empty string.
std::wstring EventLogger::LogFilePath()
{
    try {
        std::wstring path = kzwin::ModulePath();
        size_t slash = path.find_last_of(L"\\/");
        std::wstring dir = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
        return dir + ProgramBaseName() + L".log";
    } catch (...) {
        return std::wstring();
    }
}
