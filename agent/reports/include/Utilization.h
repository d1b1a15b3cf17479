// Utilization sample sets, the UTILIZATION and heartbeat packets and the periodic work of each
// connection-thread pass. Pure: the system queries, the clock and the connection come in
// through UtilizationHost, so the timing rules are testable with a fake clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packet.h"

namespace agent {

// A growing set of samples; averages and peaks always cover every sample since it was created.
class IUtilization {
public:
    virtual ~IUtilization() = default;
    void AddSample(double sample) { samples_.push_back(sample); }
    // Sum divided by count; 0 for a set without samples (the memory set skips unusable readings).
    double Average() const;
    // Largest sample, starting from 0: 0 when all samples are 0 or below.
    double Peak() const;
    std::size_t Count() const { return samples_.size(); }
    virtual void Describe() = 0;

private:
    std::vector<double> samples_;
};

class ProcessorUtilization : public IUtilization {
public:
    void Describe() override {}
};

class MemoryUtilization : public IUtilization {
public:
    void Describe() override {}
};

// The three raw numbers of one sample, in Sysprobe's units.
struct UtilizationSample {
    std::uint32_t processor = 0;  // percent
    std::uint32_t available = 0;
    std::uint32_t visible = 0;
};

// (visible - available) / available * 100, the difference in unsigned 32-bit arithmetic.
// With available memory 0 there is no finite value: Sysprobe reports 0 when it has no answer,
// so that reading is not a sample. Returns false then (nothing is added to the set).
bool MemorySample(const UtilizationSample& sample, double& percent);

Packet BuildUtilizationPacket(const UtilizationSample& sample, const std::wstring& timestamp,
                              const std::wstring& machineName, const IUtilization& processor,
                              const IUtilization& memory);
Packet BuildHeartbeatPacket(const std::wstring& machineName);

// What the periodic work needs from the rest of the agent.
class UtilizationHost {
public:
    virtual ~UtilizationHost() = default;
    virtual UtilizationSample QuerySample() = 0;
    virtual bool IsConnected() = 0;
    virtual int Send(const Packet& packet) = 0;  // bytes written or -1
    virtual void Dispatch(std::int64_t type, const Packet& received) = 0;
    virtual void DropConnection() = 0;
    virtual std::wstring Timestamp() = 0;
    virtual std::wstring MachineName() = 0;
};

// The sets and timers the periodic work keeps (clock values in ms; 0 = due at once).
struct UtilizationState {
    ProcessorUtilization& processor;
    MemoryUtilization& memory;
    std::int32_t& lastSampleTick;
    std::int32_t& lastReportTick;
};

constexpr std::int64_t kSamplePeriodMs = 60000;
constexpr std::int64_t kReportPeriodMs = 600000;

// Queries one sample and adds it to both sets.
UtilizationSample TakeSample(UtilizationState& state, UtilizationHost& host);

// One pass: a sample each minute, a report every ten minutes (with the first report set once,
// while firstReport is set), a heartbeat whenever a sample was taken while connected.
void DoPeriodicWork(std::int32_t now, bool& firstReport, UtilizationState& state, UtilizationHost& host);

// Answer to a UTILIZATION request: a new sample (the timers are left alone) and its report.
void SendUtilizationReport(UtilizationState& state, UtilizationHost& host);

}  // namespace agent
