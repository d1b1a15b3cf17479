#include "LogWriter.h"

#include <windows.h>

#include <ctime>
#include <utility>
#include <vector>

#include "win/UniqueResource.h"

namespace basekit {

namespace {

const char* LevelName(LogLevel level)
{
    switch (level) {
        case LogLevel::kWarning:
            return "WARNING";
        case LogLevel::kError:
            return "ERROR";
        case LogLevel::kInfo:
            break;
    }
    return "INFO";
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

std::string UtcStamp(std::int64_t seconds)
{
    const auto now = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char stamp[32] = "";
    if (gmtime_s(&utc, &now) == 0) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    return stamp;
}

kzwin::UniqueFile OpenForAppend(const std::wstring& path, DWORD extraAccess)
{
    return kzwin::UniqueFile(CreateFileW(path.c_str(), FILE_APPEND_DATA | extraAccess,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Renames the file behind the handle, replacing what has the new name. Through the handle, so
// that the file renamed is the one whose size was checked, even when another process rotated
// it a moment ago (then it is renamed onto itself).
bool RenameOpenFile(HANDLE file, const std::wstring& newPath)
{
    const std::size_t nameBytes = newPath.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(newPath.begin(), newPath.end(), info->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

LogWriter::LogWriter(std::wstring filePath, Clock clock, EventSink sink, std::uint64_t rotateBytes,
                     std::int64_t repeatSeconds)
    : filePath_(std::move(filePath)),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      rotateBytes_(rotateBytes),
      repeatSeconds_(repeatSeconds)
{
}

void LogWriter::Write(LogLevel level, const std::wstring& text) noexcept
{
    try {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::int64_t now = clock_();
        if (ShouldReachSink(level, text, now)) {
            sink_(level, text);
        }
        AppendLine(UtcStamp(now) + " " + LevelName(level) + " " + ToUtf8(OneLine(text)) + "\r\n");
    } catch (...) {
        // Logging never takes the caller down.
    }
}

// A run of identical events (same level, same text) reaches the sink with its first event, and
// again once repeatSeconds_ have passed since it last did; any other event ends the run. A
// clock that went back counts as the interval having passed.
bool LogWriter::ShouldReachSink(LogLevel level, const std::wstring& text, std::int64_t now)
{
    if (hasLast_ && level == lastLevel_ && text == lastText_ && now >= lastSentAt_ &&
        now - lastSentAt_ < repeatSeconds_) {
        return false;
    }
    hasLast_ = true;
    lastLevel_ = level;
    lastText_ = text;
    lastSentAt_ = now;
    return true;
}

// Every line is kept: a line that would take the file past the limit goes into a new file,
// after the full one became "<file>.1" (replacing the one before).
void LogWriter::AppendLine(const std::string& line)
{
    kzwin::UniqueFile file = OpenForAppend(filePath_, DELETE);
    if (!file) {
        // Someone holds the file without delete sharing: write without rotating this time.
        file = OpenForAppend(filePath_, 0);
    }
    if (!file) {
        return;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<std::uint64_t>(size.QuadPart) + line.size() > rotateBytes_ &&
        RenameOpenFile(file.get(), RotatedPath(filePath_))) {
        file = OpenForAppend(filePath_, 0);
        if (!file) {
            return;
        }
    }
    DWORD written = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace basekit
