/*
 * Keeps growing sets of processor and memory readings and turns them into report and heartbeat
 * packets. A reading comes from the host, enters the sets in TakeSample and is then packed with
 * averages and peaks that already count it. The periodic path decides from two ticks in the shared
 * state whether to sample and report; the on-demand path does both without looking at them.
 */
#include "Utilization.h"

namespace agent {

double IUtilization::Average() const
{
    // An empty set would otherwise compute 0 / 0, which is NaN. Samples 10, 20 and 60 give 90 / 3
    // = 30.
    if (samples_.empty()) return 0.0;
    double sum = 0.0;
    for (double s : samples_) sum += s;
    return sum / static_cast<double>(samples_.size());
}

double IUtilization::Peak() const
{
    double peak = 0.0;
    for (double s : samples_)
        if (s > peak) peak = s;
    return peak;
}

bool MemorySample(const UtilizationSample& sample, double& percent)
{
    if (sample.available == 0) return false;
    const std::uint32_t used = sample.visible - sample.available;
    // 8000 visible and 2000 available give 6000 / 2000 * 100 = 300, so results are not limited to
    // 100.
    percent = static_cast<double>(used) / static_cast<double>(sample.available) * 100.0;
    return true;
}

Packet BuildUtilizationPacket(const UtilizationSample& sample, const std::wstring& timestamp,
                              const std::wstring& machineName, const IUtilization& processor,
                              const IUtilization& memory)
{
    Packet p;
    p.SetString(L"Timestamp", timestamp);
    p.SetInt64(L"PacketType", 3);
    p.SetInt64(L"VisibleMemory", sample.visible);
    p.SetString(L"MachineName", machineName);
    p.SetInt64(L"PercentProcessorTime", sample.processor);
    p.SetInt64(L"AvailableMemory", sample.available);
    p.SetDouble(L"AverageProcessorUsage", processor.Average());
    p.SetDouble(L"PeakProcessorUsage", processor.Peak());
    p.SetDouble(L"AverageMemoryUsage", memory.Average());
    p.SetDouble(L"PeakMemoryUsage", memory.Peak());
    return p;
}

Packet BuildHeartbeatPacket(const std::wstring& machineName)
{
    Packet p;
    p.SetInt64(L"PacketType", 0);
    p.SetString(L"MachineName", machineName);
    return p;
}

UtilizationSample TakeSample(UtilizationState& state, UtilizationHost& host)
{
    const UtilizationSample sample = host.QuerySample();
    state.processor.AddSample(static_cast<double>(sample.processor));
    double memory = 0.0;
    // The processor set grows on each call but this one may not, so the two averages can cover
    // different numbers of samples.
    if (MemorySample(sample, memory)) state.memory.AddSample(memory);
    return sample;
}

namespace {
// Differences are taken modulo 2^32, so the timers keep working when the millisecond clock
// passes 2^31 (about 24.8 days) and wraps.
bool Elapsed(std::int32_t now, std::int32_t last, std::int64_t period)
{
    const std::uint32_t since = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(last);
    // Exactly 60000 ms is not yet due for a period of 60000. Across the wrap, last 2147440000 and
    // now -2147460000 are 67296 ms apart, which is due.
    return last == 0 || static_cast<std::int32_t>(since) > period;
}
}  // namespace

void DoPeriodicWork(std::int32_t now, bool& firstReport, UtilizationState& state, UtilizationHost& host)
{
    if (!Elapsed(now, state.lastSampleTick, kSamplePeriodMs)) return;
    state.lastSampleTick = now;
    const UtilizationSample sample = TakeSample(state, host);

    if (Elapsed(now, state.lastReportTick, kReportPeriodMs)) {
        if (host.IsConnected()) {
            // Stored before the send, so a failed report waits another full period.
            state.lastReportTick = now;
            const Packet report = BuildUtilizationPacket(sample, host.Timestamp(), host.MachineName(),
                                                         state.processor, state.memory);
            const int sent = host.Send(report);
            if (firstReport) {
                // Runs even when the send returned -1, since the connection is dropped only
                // afterwards.
                for (std::int64_t type : {4, 3, 5, 6}) host.Dispatch(type, report);
                firstReport = false;
            }
            if (sent == -1) host.DropConnection();
        } else {
            // Sample again next pass until the report can go out.
            state.lastSampleTick = 0;
        }
    }

    // Asked again because a failed report may just have dropped the connection.
    if (host.IsConnected()) {
        if (host.Send(BuildHeartbeatPacket(host.MachineName())) == -1) host.DropConnection();
    }
}

void SendUtilizationReport(UtilizationState& state, UtilizationHost& host)
{
    const UtilizationSample sample = TakeSample(state, host);
    host.Send(
        BuildUtilizationPacket(sample, host.Timestamp(), host.MachineName(), state.processor, state.memory));
}

}  // namespace agent
