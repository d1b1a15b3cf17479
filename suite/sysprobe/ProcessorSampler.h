// Processor shares measured on a schedule of their own. A share is a rate, so it needs a window
// of time; instead of making each caller wait for one, a thread of the library reads the counters
// and keeps the figures of the last completed window, which callers read at once.
//
// The machine's counters cost next to nothing and are read every kSampleWindowMs. The processes'
// counters cost a call per process, so they are read every kSampleWindowMs only while someone
// asks for the process figures (within kProcessesAskedForMs of the last request; a request after
// a quiet time starts a reading at once), and every kQuietProcessWindowMs otherwise. Taking the
// system's process list costs far more again, so new processes are looked for every
// kProcessListPeriodMs (and at the reading a request after a quiet time starts); ended ones drop
// out at the next reading.
//
// Before the first window has completed (the first reading is made by the first caller), the
// figures are those of the time before that reading: the machine's shares since the system
// started, and each process's share since it started. A process seen for the first time in a
// later list likewise reports its share since it started; after that, its share over the last
// window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProcessorShares.h"

namespace sysprobe {

constexpr std::uint32_t kSampleWindowMs = 1000;
constexpr std::uint32_t kProcessesAskedForMs = 30000;
constexpr std::uint32_t kQuietProcessWindowMs = 10000;
constexpr std::uint32_t kProcessListPeriodMs = 10000;

struct ProcessShare {
    std::wstring name;
    std::uint32_t percent = 0;  // of one processor
    std::wstring company;
};

struct ProcessorFigures {
    MachineShares machine;
    std::uint32_t idlePercent = 0;  // the processors' idle time, in percent of one processor
    std::shared_ptr<const std::vector<ProcessShare>> processes;  // in the order of the system's list
    bool windowed = false;  // false: the since-start figures of the first reading
};

// The latest figures; the first call makes the first reading and starts the sampling thread.
// processes: the caller reads the process figures (which makes the sampler follow them closely).
std::shared_ptr<const ProcessorFigures> LatestProcessorFigures(bool processes);

}  // namespace sysprobe
