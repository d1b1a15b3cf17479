/*
 * Checks the metrics text, the histogram and counter, the time-bounded check and the log functions
 * against exact results. The histogram test takes a snapshot and writes it through the exposition,
 * so counting and formatting are proved together. The log tests capture stderr and read back what
 * was written; as log level and format outlive a test, the fixture puts both back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "console/BoundedCheck.h"
#include "console/Log.h"
#include "console/Metrics.h"

namespace console {
namespace {

// A final newline adds no empty element, so the number of elements is the number of lines written.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Exposition, LabelValuesAndHelpAreEscaped)
{
    struct Case {
        std::string value, escaped;
    };
    // The fifth value mixes all three escapes: 3 characters become 6. An escaper working in
    // separate passes could double a backslash it had just added.
    for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                           {"a\"b", "a\\\"b"},
                                           {"back\\slash", "back\\\\slash"},
                                           {"two\nlines", "two\\nlines"},
                                           {"\\\"\n", "\\\\\\\"\\n"},
                                           {"", ""}}) {
        Exposition out;
        out.Sample("x_total", {{"k", c.value}}, 1);
        EXPECT_EQ(out.Text(), "x_total{k=\"" + c.escaped + "\"} 1\n") << c.value;
    }
    Exposition out;
    // Help text escapes the backslash and the newline only; quotes stay as they are, unlike in a
    // label value.
    out.Family("x_total", "a \\ and\na break \"quoted\"", "counter");
    EXPECT_EQ(out.Text(), "# HELP x_total a \\\\ and\\na break \"quoted\"\n# TYPE x_total counter\n");
}

TEST(Exposition, NumbersInPrometheusSyntax)
{
    EXPECT_EQ(Exposition::Number(0), "0");
    // Default stream formatting has six significant digits and would give 1.23457e+10 here.
    EXPECT_EQ(Exposition::Number(12345678901.0), "12345678901");
    EXPECT_EQ(Exposition::Number(-3), "-3");
    EXPECT_EQ(Exposition::Number(0.25), "0.25");
    EXPECT_EQ(Exposition::Number(0.001), "0.001");
    EXPECT_EQ(Exposition::Number(1.0 / 0.0), "+Inf");
    EXPECT_EQ(Exposition::Number(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(Exposition::Number(std::nan("")), "NaN");
}

TEST(Histogram, BucketsAreCumulativeWithSumAndCount)
{
    Histogram h({0.1, 1, 10});
    // 0.05 and 0.1 fall in the first bucket, 0.5 and 0.7 bring the second to 4, 5.0 the third to
    // 5, and 50 and 100 count in +Inf only. The values add up to 156.35.
    for (double v : {0.05, 0.1, 0.5, 0.7, 5.0, 50.0, 100.0}) h.Observe(v);
    Exposition out;
    out.Histo("t_seconds", "times", h.Take(), {{"part", "a"}});
    const auto lines = Lines(out.Text());
    const std::vector<std::string> want = {
        "# HELP t_seconds times",
        "# TYPE t_seconds histogram",
        "t_seconds_bucket{part=\"a\",le=\"0.1\"} 2",  // a value on a bound belongs to it (le)
        "t_seconds_bucket{part=\"a\",le=\"1\"} 4",
        "t_seconds_bucket{part=\"a\",le=\"10\"} 5",
        "t_seconds_bucket{part=\"a\",le=\"+Inf\"} 7",
        "t_seconds_sum{part=\"a\"} 156.35",
        "t_seconds_count{part=\"a\"} 7",
    };
    EXPECT_EQ(lines, want);
}

TEST(Histogram, CountsFromManyThreadsWithoutLoss)
{
    Histogram h(LatencyBuckets());
    Counter c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads of 10000 rounds make 40000 of each; an update that is not atomic would
            // lose some.
            for (int i = 0; i < 10000; ++i) {
                h.Observe(0.002);
                c.Add();
            }
        });
    // The snapshot is complete only after all threads have ended.
    for (auto& t : threads) t.join();
    const auto s = h.Take();
    EXPECT_EQ(s.count, 40000u);
    EXPECT_EQ(c.Value(), 40000u);
    // 40000 times 0.002 is 80, but 0.002 has no exact binary form and the rounding adds up.
    EXPECT_NEAR(s.sum, 80.0, 1e-6);
    EXPECT_EQ(s.cumulative[0], 0u);  // 0.002 is above the 1 ms bucket
    EXPECT_EQ(s.cumulative[1], 40000u);
}

TEST(BoundedCheck, AnswersFailsAndTimesOutWithoutWaitingForAHungCheck)
{
    BoundedCheck check;
    std::string error;
    EXPECT_TRUE(check.Run([] {}, std::chrono::seconds(2), error));
    EXPECT_FALSE(
        check.Run([] { throw std::runtime_error("database is locked"); }, std::chrono::seconds(2), error));
    EXPECT_EQ(error, "database is locked");

    std::mutex hang;
    hang.lock();  // the "database" answers once this is released
    error.clear();
    // This thread holds the mutex, so the check cannot end and Run has to give up after 200 ms.
    EXPECT_FALSE(
        check.Run([&] { std::lock_guard<std::mutex> wait(hang); }, std::chrono::milliseconds(200), error));
    EXPECT_NE(error.find("no answer"), std::string::npos);
    // While the hung one still runs, another fails within its bound instead of queueing behind it.
    EXPECT_FALSE(check.Run([] {}, std::chrono::milliseconds(200), error));
    hang.unlock();
    // Once it returned, checks pass again.
    bool passed = false;
    // The released check needs a moment to finish, so a first failure here proves nothing; the
    // tries are bounded at about 20 s in all.
    for (int i = 0; i < 100 && !passed; ++i) passed = check.Run([] {}, std::chrono::milliseconds(200), error);
    EXPECT_TRUE(passed);
}

// Restores the log settings after each test, also after one that a failed ASSERT left early.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetLogLevel(LogLevel::kInfo);
        SetLogFormat(LogFormat::kText);
    }
};

TEST_F(LogTest, TextOfALevelThatIsOffIsNeverMade)
{
    SetLogLevel(LogLevel::kInfo);
    int made = 0;
    testing::internal::CaptureStderr();
    // The counter shows whether the callable ran at all, which the missing output alone would not.
    LogLazy(LogLevel::kDebug, "agents", [&] {
        ++made;
        return std::string("debug line");
    });
    LogLazy(LogLevel::kInfo, "agents", [&] {
        ++made;
        return std::string("info line");
    });
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(out.find("debug line"), std::string::npos);
    EXPECT_NE(out.find(" info agents: info line"), std::string::npos);

    SetLogLevel(LogLevel::kError);
    testing::internal::CaptureStderr();
    LogWarning("x", "a warning");
    LogError("x", "an error");
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("a warning"), std::string::npos);
    EXPECT_NE(quiet.find("an error"), std::string::npos);
}

TEST_F(LogTest, JsonLinesParseAndKeepHostileTextInsideOneLine)
{
    SetLogFormat(LogFormat::kJson);
    testing::internal::CaptureStderr();
    LogInfo("devices", "device \"PC\"\n{\"level\":\"error\"} \xff\x1b[31m");
    LogWarning("agents", "second");
    const auto lines = Lines(testing::internal::GetCapturedStderr());
    // ASSERT, because both elements are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["level"], "info");
    EXPECT_EQ(first["component"], "devices");
    // The newline became a space, and the invalid byte and the escape character one question mark
    // each; the quotes survive because parsing undoes their JSON escapes.
    EXPECT_EQ(first["message"], "device \"PC\" {\"level\":\"error\"} ??[31m");
    EXPECT_EQ(first["time"].get<std::string>().size(), 24u);  // 2027-01-04T03:41:07.123Z
    EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "warning");
}

TEST(LogNames, LevelsAndFormats)
{
    EXPECT_EQ(LogLevelFromName("debug"), LogLevel::kDebug);
    EXPECT_EQ(LogLevelFromName("warning"), LogLevel::kWarning);
    EXPECT_EQ(LogLevelFromName("error"), LogLevel::kError);
    // An unknown name gives an empty optional, not a default level.
    EXPECT_FALSE(LogLevelFromName("verbose"));
    EXPECT_EQ(LogFormatFromName("json"), LogFormat::kJson);
    EXPECT_FALSE(LogFormatFromName("xml"));
}

}  // namespace
}  // namespace console
