/*
 * Collects histogram observations and renders metrics in the Prometheus text format. Observe
 * updates one bucket and the sum with atomics and no lock; Take turns the buckets into running
 * totals, which Exposition prints. For each metric name, Family must write the header before its
 * samples follow. Metrics returns the one set of counters shared by the process.
 */
#include "console/Metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace console {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1])
{
    for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i] = 0;
}

void Histogram::Observe(double value)
{
    // Finds the first bound not below the value: with bounds 0.001 and 0.0025, 0.001 falls in
    // bucket 0, 0.002 in bucket 1 and 0.003 in bucket 2, the overflow.
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole microseconds so that an integer atomic suffices: 0.0025 adds 2500.
    // Negative and infinite values are counted in a bucket but leave the sum alone.
    if (value > 0 && std::isfinite(value))
        sumMicros_.fetch_add(static_cast<std::uint64_t>(value * 1e6 + 0.5), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Take() const
{
    Snapshot s;
    s.bounds = bounds_;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(running);
    }
    // Taking the count from the buckets makes it equal to the last cumulative value even while
    // others observe. The sum is loaded separately and may be slightly ahead or behind.
    s.count = running;
    s.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
    return s;
}

std::vector<double> LatencyBuckets()
{
    return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

std::vector<double> DatabaseBuckets()
{
    return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
}

std::string Exposition::EscapeLabel(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

// Quotes stay as they are, since help text, unlike a label value, is not enclosed in quotes.
std::string Exposition::EscapeHelp(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string Exposition::Number(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // Whole numbers below 9e15, still exact in a double, print without exponent or fraction; 15
    // digits for the rest show 0.1 as "0.1" and not as its binary approximation.
    if (value == std::floor(value) && std::fabs(value) < 9e15)
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    else
        std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type)
{
    out_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value)
{
    out_.append(name);
    if (!labels.empty()) {
        out_.push_back('{');
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) out_.push_back(',');
            out_.append(labels[i].first).append("=\"").append(EscapeLabel(labels[i].second)).append("\"");
        }
        out_.push_back('}');
    }
    out_.append(" ").append(Number(value)).append("\n");
}

// Suits a metric with one label set. For several sets, call Family once and HistoSamples per set,
// so that the header is not repeated.
void Exposition::Histo(std::string_view name, std::string_view help, const Histogram::Snapshot& h,
                       const Labels& labels)
{
    Family(name, help, "histogram");
    HistoSamples(name, h, labels);
}

void Exposition::HistoSamples(std::string_view name, const Histogram::Snapshot& h, const Labels& labels)
{
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i <= h.bounds.size(); ++i) {
        Labels with = labels;
        // "le" is added to a copy, so the _sum and _count samples below carry the caller's labels
        // only.
        with.emplace_back("le", i < h.bounds.size() ? Number(h.bounds[i]) : "+Inf");
        Sample(bucket, with, static_cast<double>(h.cumulative[i]));
    }
    Sample(std::string(name) + "_sum", labels, h.sum);
    Sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
}

ProcessMetrics& Metrics()
{
    // A local static is built on first use, and the language makes that thread-safe.
    static ProcessMetrics metrics;
    return metrics;
}

}  // namespace console
