/*
 * Turns differences between counter readings into whole percentages, rounded to nearest by adding
 * half the divisor before the integer division. Machine shares stop at 100; a process's share may
 * go beyond that and is held only at the 32-bit limit.
 */
#include "ProcessorShares.h"

namespace sysprobe {

namespace {

std::uint32_t Percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0) return 0;
    const std::uint64_t p = (part * 100 + whole / 2) / whole;
    return p > 100 ? 100 : static_cast<std::uint32_t>(p);
}

}  // namespace

MachineShares SharesBetween(const MachineTimes& before, const MachineTimes& after)
{
    MachineShares shares;
    if (after.idle < before.idle || after.kernel < before.kernel || after.user < before.user) return shares;
    const std::uint64_t idle = after.idle - before.idle;
    const std::uint64_t kernel = after.kernel - before.kernel;
    const std::uint64_t user = after.user - before.user;
    const std::uint64_t total = kernel + user;
    // Idle time is taken out of kernel: differences of idle 60, kernel 80 and user 20 give
    // kernelBusy 20 and shares of 20, 20 and 40. If idle exceeds kernel, 0 prevents an unsigned
    // wrap.
    const std::uint64_t kernelBusy = kernel > idle ? kernel - idle : 0;
    shares.user = Percent(user, total);
    shares.kernel = Percent(kernelBusy, total);
    // Rounded from the sum, so it can differ from user + kernel: 1 and 1 out of 200 give 1, 1 and
    // 1.
    shares.total = Percent(user + kernelBusy, total);
    return shares;
}

std::uint32_t PercentOfOneProcessor(std::uint64_t busy, std::uint64_t elapsed)
{
    if (elapsed == 0) return 0;
    const std::uint64_t p = (busy * 100 + elapsed / 2) / elapsed;
    return p > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p);
}

}  // namespace sysprobe
