// Counters and histograms for the /metrics route, and the Prometheus text exposition format they
// are written in. Counting is a relaxed atomic add (no lock, no allocation), so it may sit on the
// packet path; everything a scrape alone needs is computed when the scrape asks for it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

class Counter {
public:
    void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// Fixed upper bounds (seconds or any unit, ascending); Observe counts into the first bucket that
// holds the value, and the exposition writes them cumulatively as Prometheus wants.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void Observe(double value);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
        double sum = 0;
        std::uint64_t count = 0;
    };
    Snapshot Take() const;

private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
    std::atomic<std::uint64_t> sumMicros_{0};                // sum in millionths, kept integral
};

// Observes the seconds from its construction to its end into a histogram.
class ScopedTimer {
public:
    explicit ScopedTimer(Histogram& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
    ~ScopedTimer()
    {
        into_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    Histogram& into_;
    std::chrono::steady_clock::time_point start_;
};

// Answer and statement times: 1 ms to 60 s.
std::vector<double> LatencyBuckets();
// Database calls: 0.1 ms to 10 s.
std::vector<double> DatabaseBuckets();

using Labels = std::vector<std::pair<std::string, std::string>>;

// Writes one exposition text: each family once (HELP and TYPE), then its samples.
class Exposition {
public:
    // type: "counter", "gauge" or "histogram". A counter's name ends in _total.
    void Family(std::string_view name, std::string_view help, std::string_view type);
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, double value) { Sample(name, {}, value); }
    // A whole histogram family with one series (labels may be empty).
    void Histo(std::string_view name, std::string_view help, const Histogram::Snapshot& h,
               const Labels& labels = {});
    // One series of a histogram family already begun with Family(name, help, "histogram").
    void HistoSamples(std::string_view name, const Histogram::Snapshot& h, const Labels& labels);
    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }

    // Label values: backslash, double quote and line feed escaped. HELP text: backslash and line feed.
    static std::string EscapeLabel(std::string_view value);
    static std::string EscapeHelp(std::string_view text);
    static std::string Number(double value);  // Prometheus' float syntax (+Inf, -Inf, NaN)

private:
    std::string out_;
};

// The counters that several parts add to, kept for the life of the process.
struct ProcessMetrics {
    static constexpr int kPacketTypes = 64;  // packet types 0..63 are counted each; others together
    std::array<Counter, kPacketTypes + 1> packetsByType;
    Counter handshakes;  // TLS handshakes with agents that succeeded
    Histogram actionAnswerSeconds{LatencyBuckets()};
    Histogram storageJobSeconds{LatencyBuckets()};
    // Each call of the store on its connection, from holding the connection to the result.
    Histogram databaseReadSeconds{DatabaseBuckets()};
    Histogram databaseWriteSeconds{DatabaseBuckets()};

    // Actions entering each state (by the state's number), as this server moved them.
    static constexpr int kActionStates = 8;
    std::array<Counter, kActionStates> actionsEntered;
    void CountAction(int state)
    {
        if (state >= 0 && state < kActionStates) actionsEntered[static_cast<std::size_t>(state)].Add();
    }

    void CountPacket(int type)
    {
        packetsByType[static_cast<std::size_t>(type >= 0 && type < kPacketTypes ? type : kPacketTypes)].Add();
    }
};
ProcessMetrics& Metrics();

}  // namespace console
