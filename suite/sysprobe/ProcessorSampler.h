// Processor shares measured on a schedule of their own. A share is a rate, so it needs a window
// of time; instead of making each caller wait for one, a thread of the library reads the counters
// every kSampleWindowMs and keeps the figures of the last completed window, which callers read
// at once.
//
// Before the first window has completed (the first reading is made by the first caller), the
// figures are those of the time before that reading: the machine's shares since the system
// started, and each process's share since it started. A process seen for the first time in a
// later reading likewise reports its share since it started; after that, its share over the last
// window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProcessorShares.h"

namespace sysprobe {

constexpr std::uint32_t kSampleWindowMs = 1000;

struct ProcessShare {
    std::wstring name;
    std::uint32_t percent = 0;  // of one processor
    std::wstring company;
};

struct ProcessorFigures {
    MachineShares machine;
    std::uint32_t idlePercent = 0;        // the processors' idle time, in percent of one processor
    std::vector<ProcessShare> processes;  // in the order of the system's process list
    bool windowed = false;                // false: the since-start figures of the first reading
};

// The latest figures; the first call makes the first reading and starts the sampling thread.
std::shared_ptr<const ProcessorFigures> LatestProcessorFigures();

}  // namespace sysprobe
