// Processor and memory utilization figures.
#include <windows.h>

#include "ProcessorSampler.h"
#include "WmiManager.h"

namespace {

// Whole KiB, rounded down. Values from 4 TiB upwards are held at 0xFFFFFFFF instead of wrapping to
// a small number.
uint32_t ToKiB(DWORDLONG bytes)
{
    DWORDLONG k = bytes / 1024;
    return k > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(k);
}

}  // namespace

void WmiManager::GetCpuUsage(uint32_t& userPercent, uint32_t& kernelPercent, uint32_t& totalPercent)
{
    // The shares of the last completed window, measured by the library's sampling thread.
    const std::shared_ptr<const sysprobe::ProcessorFigures> figures = sysprobe::LatestProcessorFigures(false);
    // Without figures the three outputs keep what the caller put in them.
    if (!figures) return;
    userPercent = figures->machine.user;
    kernelPercent = figures->machine.kernel;
    totalPercent = figures->machine.total;
}

void WmiManager::GetAvailableMemory(uint32_t& available)
{
    MEMORYSTATUSEX status{};
    // The call fails unless dwLength is filled in first; on failure the caller's value stays.
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) available = ToKiB(status.ullAvailPhys);
}

void WmiManager::GetVisibleMemory(uint32_t& visible)
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    // Same conversion as for the available memory, so the two can be compared directly.
    if (GlobalMemoryStatusEx(&status)) visible = ToKiB(status.ullTotalPhys);
}
