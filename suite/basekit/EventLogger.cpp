#include <windows.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Basekit.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

namespace {

std::mutex g_fileMutex;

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

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                            nullptr);
    }
    return out;
}

// One event is one line: line breaks inside a message (several end with one) become spaces
// and trailing ones are dropped.
std::wstring OneLine(const std::wstring& text)
{
    std::wstring line = text;
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) {
        line.pop_back();
    }
    for (wchar_t& c : line) {
        if (c == L'\n' || c == L'\r') {
            c = L' ';
        }
    }
    return line;
}

void AppendToFile(const char* level, const std::wstring& text)
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_s(&utc, &now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " " + level + " " + ToUtf8(OneLine(text)) + "\r\n";

    std::lock_guard<std::mutex> guard(g_fileMutex);
    kzwin::UniqueFile file(CreateFileW(EventLogger::LogFilePath().c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return;
    }
    DWORD written = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void ReportToEventLog(WORD type, const std::wstring& text)
{
    const kzwin::UniqueEventSource source(RegisterEventSourceW(nullptr, ProgramBaseName().c_str()));
    if (!source) {
        return;
    }
    const wchar_t* strings[1] = {text.c_str()};
    ReportEventW(source.get(), type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void Write(WORD type, const char* level, const std::wstring& text) noexcept
{
    try {
        ReportToEventLog(type, text);
        AppendToFile(level, text);
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace

void EventLogger::WriteInfoLogEvent(const std::wstring& text)
{
    Write(EVENTLOG_INFORMATION_TYPE, "INFO", text);
}

void EventLogger::WriteWarningLogEvent(const std::wstring& text)
{
    Write(EVENTLOG_WARNING_TYPE, "WARNING", text);
}

void EventLogger::WriteErrorLogEvent(const std::wstring& text)
{
    Write(EVENTLOG_ERROR_TYPE, "ERROR", text);
}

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
