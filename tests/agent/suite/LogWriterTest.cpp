#include "LogWriter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "win/UniqueResource.h"

using basekit::LogLevel;
using basekit::LogWriter;

namespace {

// A folder of its own under the temp folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"logwriter-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder()
    {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

std::vector<std::string> ReadLines(const std::wstring& path)
{
    std::vector<std::string> lines;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        return lines;
    }
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    EXPECT_TRUE(line.empty()) << "unfinished line: " << line;
    std::fclose(file);
    return lines;
}

std::uint64_t FileSize(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

struct SinkEvent {
    LogLevel level;
    std::wstring text;
    bool operator==(const SinkEvent& other) const { return level == other.level && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const SinkEvent& event)
{
    return out << static_cast<int>(event.level) << ":" << std::string(event.text.begin(), event.text.end());
}

TEST(LogWriter, RepeatedEventReachesTheSinkOnceUntilAnotherComesBetweenOrAnHourPasses)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"agent.log");
    std::int64_t now = 0;
    std::vector<SinkEvent> sink;
    LogWriter writer(
        path, [&] { return now; },
        [&](LogLevel level, const std::wstring& text) {
            sink.push_back({level, text});
        });

    const std::wstring retry = L"Reconnecting to server...\n";
    const std::wstring other = L"TLS session: TLS 1.2\n";
    struct Step {
        std::int64_t at;
        LogLevel level;
        const std::wstring* text;
        bool reachesSink;
    };
    const Step steps[] = {
        {0, LogLevel::kInfo, &retry, true},         // first of a run
        {12, LogLevel::kInfo, &retry, false},       // the same again
        {45, LogLevel::kInfo, &retry, false},       //
        {50, LogLevel::kInfo, &other, true},        // another event ends the run
        {60, LogLevel::kInfo, &retry, true},        // so the failure is new again
        {70, LogLevel::kWarning, &retry, true},     // same text, other level: another event
        {80, LogLevel::kWarning, &retry, false},    //
        {3669, LogLevel::kWarning, &retry, false},  // 3599 s after it reached the sink
        {3670, LogLevel::kWarning, &retry, true},   // an hour: once more
        {3700, LogLevel::kWarning, &retry, false},  //
        {3000, LogLevel::kWarning, &retry, true},   // the clock went back
    };
    std::vector<SinkEvent> expected;
    for (const Step& step : steps) {
        now = step.at;
        writer.Write(step.level, *step.text);
        if (step.reachesSink) {
            expected.push_back({step.level, *step.text});
        }
    }
    // The sink gets the text as it was given, line feed included.
    EXPECT_EQ(sink, expected);

    // The file keeps every event, stamped with the writer's clock.
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), std::size(steps));
    EXPECT_EQ(lines[0], "1970-01-01T00:00:00Z INFO Reconnecting to server...\r\n");
    EXPECT_EQ(lines[1], "1970-01-01T00:00:12Z INFO Reconnecting to server...\r\n");
    EXPECT_EQ(lines[3], "1970-01-01T00:00:50Z INFO TLS session: TLS 1.2\r\n");
    EXPECT_EQ(lines[8], "1970-01-01T01:01:10Z WARNING Reconnecting to server...\r\n");
    EXPECT_EQ(lines[10], "1970-01-01T00:50:00Z WARNING Reconnecting to server...\r\n");
}

std::string Numbered(int i)
{
    return "line " + std::to_string(i) + " padded to some length";
}

TEST(LogWriter, FileIsRotatedAtTheLimitKeepingOnePreviousFileAndEveryLineSinceThen)
{
    TempFolder folder;
    const std::wstring path = folder.File(L"agent.log");
    const std::wstring rotated = LogWriter::RotatedPath(path);
    EXPECT_EQ(rotated, folder.File(L"agent.log.1"));
    std::int64_t now = 0;
    constexpr std::uint64_t kLimit = 400;
    LogWriter writer(
        path, [&] { return now; }, [](LogLevel, const std::wstring&) {}, kLimit);

    // Lines of 56 to 58 bytes: seven fit under the limit, the eighth starts a new file.
    std::vector<std::string> written;
    for (int i = 0; i < 7; ++i) {
        const std::string text = Numbered(i);
        writer.Write(LogLevel::kInfo, std::wstring(text.begin(), text.end()));
        written.push_back("1970-01-01T00:00:00Z INFO " + text + "\r\n");
    }
    EXPECT_EQ(ReadLines(path), written);
    EXPECT_EQ(GetFileAttributesW(rotated.c_str()), INVALID_FILE_ATTRIBUTES);

    for (int i = 7; i < 30; ++i) {
        const std::string text = Numbered(i);
        writer.Write(LogLevel::kError, std::wstring(text.begin(), text.end()));
        written.push_back("1970-01-01T00:00:00Z ERROR " + text + "\r\n");
    }
    // Rotated three times; the current file and the one before hold the latest lines without
    // a gap, and neither passed the limit.
    const std::vector<std::string> previous = ReadLines(rotated);
    const std::vector<std::string> current = ReadLines(path);
    ASSERT_FALSE(previous.empty());
    ASSERT_FALSE(current.empty());
    std::vector<std::string> both = previous;
    both.insert(both.end(), current.begin(), current.end());
    EXPECT_EQ(both, std::vector<std::string>(written.end() - both.size(), written.end()));
    EXPECT_LE(FileSize(path), kLimit);
    EXPECT_LE(FileSize(rotated), kLimit);
    EXPECT_GT(FileSize(rotated) + written.back().size(), kLimit);  // it was full when it was rotated

    // A line longer than the limit still gets written, in a file of its own.
    const std::wstring longText(600, L'x');
    writer.Write(LogLevel::kInfo, longText);
    ASSERT_EQ(ReadLines(path).size(), 1u);
    EXPECT_EQ(ReadLines(rotated), current);
}

TEST(LogWriter, FileHeldWithoutDeleteSharingLosesNoLine)
{
    // A reader that does not share deletion keeps Windows from renaming the file while it is
    // open (Wine allows it): either way the line is written, into one file or the other.
    TempFolder folder;
    const std::wstring path = folder.File(L"agent.log");
    LogWriter writer(
        path, [] { return std::int64_t{0}; }, [](LogLevel, const std::wstring&) {}, 100);
    writer.Write(LogLevel::kInfo, L"first line of the file, long enough");
    {
        const kzwin::UniqueFile reader(CreateFileW(path.c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                   0, nullptr));
        ASSERT_TRUE(reader);
        writer.Write(LogLevel::kInfo, L"second line, past the limit");
    }
    writer.Write(LogLevel::kInfo, L"third line");
    std::vector<std::string> both = ReadLines(LogWriter::RotatedPath(path));
    const std::vector<std::string> current = ReadLines(path);
    both.insert(both.end(), current.begin(), current.end());
    EXPECT_EQ(both,
              (std::vector<std::string>{"1970-01-01T00:00:00Z INFO first line of the file, long enough\r\n",
                                        "1970-01-01T00:00:00Z INFO second line, past the limit\r\n",
                                        "1970-01-01T00:00:00Z INFO third line\r\n"}));
}

TEST(LogWriter, TwoWritersOfOneFileRotateWithoutLosingTheFullFile)
{
    // Two writers of one file stand for the service and a /debug run of the same program: each
    // may find the file full at the same moment. Whoever renames second must not rename the
    // other's fresh file over the full one. (Whether the two meet at that moment is up to the
    // scheduler; many rotations make it likely.)
    TempFolder folder;
    const std::wstring path = folder.File(L"agent.log");
    constexpr std::uint64_t kLimit = 300;
    auto noSink = [](LogLevel, const std::wstring&) {};
    LogWriter first(
        path, [] { return std::int64_t{0}; }, noSink, kLimit);
    LogWriter second(
        path, [] { return std::int64_t{0}; }, noSink, kLimit);
    auto writeMany = [&](LogWriter& writer, const wchar_t* name) {
        for (int i = 0; i < 1000; ++i) {
            writer.Write(LogLevel::kInfo, std::wstring(name) + L" " + std::to_wstring(i) + L" of the lines");
        }
    };
    std::thread a([&] { writeMany(first, L"first"); });
    std::thread b([&] { writeMany(second, L"second"); });
    a.join();
    b.join();

    // Lines are 50 or 51 bytes; a rotated file was full: within a line of the limit.
    const std::wstring rotated = LogWriter::RotatedPath(path);
    EXPECT_GT(FileSize(rotated) + 51, kLimit);
    EXPECT_LE(FileSize(rotated), kLimit + 51);  // at most one late line from the other writer
    for (const std::wstring& file : {rotated, path}) {
        for (const std::string& line : ReadLines(file)) {
            EXPECT_EQ(line.rfind("1970-01-01T00:00:00Z INFO ", 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - 15), " of the lines\r\n") << line;
        }
    }
}

}  // namespace
