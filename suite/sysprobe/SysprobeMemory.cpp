// Processor and memory utilization figures.
#include <windows.h>

#include <mutex>

#include "WmiManager.h"

namespace {

uint64_t ToU64(const FILETIME& ft)
{
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

struct CpuTimes {
    uint64_t idle = 0, kernel = 0, user = 0;  // kernel includes idle
};

bool ReadCpuTimes(CpuTimes& t)
{
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    t.idle = ToU64(idle);
    t.kernel = ToU64(kernel);
    t.user = ToU64(user);
    return true;
}

std::mutex g_cpuMutex;
bool g_haveLast = false;
CpuTimes g_last;

uint32_t Percent(uint64_t part, uint64_t whole)
{
    if (whole == 0) return 0;
    uint64_t p = (part * 100 + whole / 2) / whole;
    return p > 100 ? 100 : uint32_t(p);
}

uint32_t ToKiB(DWORDLONG bytes)
{
    DWORDLONG k = bytes / 1024;
    return k > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(k);
}

}  // namespace

void WmiManager::GetCpuUsage(uint32_t& userPercent, uint32_t& kernelPercent, uint32_t& totalPercent)
{
    std::lock_guard<std::mutex> guard(g_cpuMutex);
    CpuTimes now;
    if (!g_haveLast) {
        // Usage is a rate: the first call measures over a short window of its own.
        if (!ReadCpuTimes(g_last)) return;
        Sleep(250);
    }
    if (!ReadCpuTimes(now)) return;
    CpuTimes prev = g_last;
    g_last = now;
    g_haveLast = true;

    uint64_t idle = now.idle - prev.idle;
    uint64_t kernel = now.kernel - prev.kernel;
    uint64_t user = now.user - prev.user;
    uint64_t total = kernel + user;
    uint64_t kernelBusy = kernel > idle ? kernel - idle : 0;
    userPercent = Percent(user, total);
    kernelPercent = Percent(kernelBusy, total);
    totalPercent = Percent(user + kernelBusy, total);
}

void WmiManager::GetAvailableMemory(uint32_t& available)
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) available = ToKiB(status.ullAvailPhys);
}

void WmiManager::GetVisibleMemory(uint32_t& visible)
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) visible = ToKiB(status.ullTotalPhys);
}
