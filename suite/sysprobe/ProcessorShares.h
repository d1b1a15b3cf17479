// Processor shares from two readings of the system's and the processes' time counters. Pure
// arithmetic, free of <windows.h>, so it can be checked on its own.
#pragma once

#include <cstdint>

namespace sysprobe {

// The system's counters, in 100 ns units, summed over all processors; kernel includes idle.
struct MachineTimes {
    std::uint64_t idle = 0, kernel = 0, user = 0;
};

// Shares of the machine's processor time, in percent (0-100).
struct MachineShares {
    std::uint32_t user = 0, kernel = 0, total = 0;
};

// Shares over the time between two readings. Counters that went backwards (they cannot on a
// sound system) give zeros rather than huge numbers.
MachineShares SharesBetween(const MachineTimes& before, const MachineTimes& after);

// busy over elapsed, in percent of one processor, rounded; 0 when elapsed is 0. A process with
// several threads can exceed 100.
std::uint32_t PercentOfOneProcessor(std::uint64_t busy, std::uint64_t elapsed);

}  // namespace sysprobe
