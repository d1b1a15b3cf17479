// Time of each companion-library call the agent's request handlers make, as they are made on the
// connection thread: the first call, then the median and maximum of the next ones.
//   scripts/wine build/windows/bench/companion_calls_bench.exe [repeats]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "Guardstat.h"
#include "WmiManager.h"

namespace {

double Ms(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f)
{
    return double(b.QuadPart - a.QuadPart) * 1000.0 / double(f.QuadPart);
}

// Needs repeats of at least 1: the first time is taken out before the statistics, and the median
// and maximum need something left.
void Time(const char* name, int repeats, const std::function<void()>& call)
{
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    std::vector<double> times;
    // The bound is inclusive, giving one call more than repeats: 8 means nine calls, the first
    // shown apart and eight summarized, with element 4 as the median.
    for (int i = 0; i <= repeats; ++i) {
        QueryPerformanceCounter(&a);
        call();
        QueryPerformanceCounter(&b);
        times.push_back(Ms(a, b, f));
        // Outside the two counter reads, so the pause is not in any figure.
        Sleep(50);  // calls come one at a time, not back to back
    }
    double first = times.front();
    times.erase(times.begin());
    std::sort(times.begin(), times.end());
    std::printf("%-44s first %8.2f ms   median %8.2f ms   max %8.2f ms\n", name, first,
                times[times.size() / 2], times.back());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // An argument that is not a number reads as 0 and is raised to 1, which Time relies on.
    const int repeats = argc > 1 ? std::max(1, _wtoi(argv[1])) : 8;
    // Fetched before any timing, so the cost of getting the instance is not in the first figure.
    // The calls below ignore results, so a failed call is timed like a successful one.
    WmiManager* wmi = WmiManager::Instance();
    Time("GetCpuUsage (UTILIZATION, periodic sample)", repeats, [&] {
        uint32_t a = 0, b = 0, c = 0;
        wmi->GetCpuUsage(a, b, c);
    });
    Time("GetAvailableMemory + GetVisibleMemory", repeats, [&] {
        uint32_t a = 0, v = 0;
        wmi->GetAvailableMemory(a);
        wmi->GetVisibleMemory(v);
    });
    // The list lives inside the call, so releasing its entries is timed too.
    Time("GetProcessList (PROCESS_LIST)", repeats, [&] {
        std::vector<std::shared_ptr<WmiProcess>> list;
        wmi->GetProcessList(list);
    });
    Time("GetStartupApplicationList", repeats, [&] {
        std::vector<std::shared_ptr<WmiStartupCommand>> list;
        wmi->GetStartupApplicationList(list);
    });
    // The path is built once, outside the timed call.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring file = std::wstring(system) + L"\\msiexec.exe";
    Time("GetProcessFileInfo (one startup entry)", repeats, [&] {
        ProcessInfo info;
        wmi->GetProcessFileInfo(file, info);
    });
    // A new Guardstat per call puts its construction and destruction into each sample, unlike the
    // shared WmiManager.
    Time("Guardstat antivirus + firewall (SYSTEM_INFO)", repeats, [&] {
        Guardstat guard;
        std::wstring p, s;
        int32_t x, y;
        guard.GetAntivirusStatus(p, s, x, y);
        guard.GetFirewallStatus(p, s, x, y);
    });
    // One figure for three queries together; it does not show which of them dominates.
    Time("processor, make/model, OS (SYSTEM_INFO)", repeats, [&] {
        WmiProcessor cpu;
        wmi->GetProcessorInfo(cpu);
        std::wstring make, model;
        wmi->GetComputerMakeAndModel(make, model);
        WmiOperatingSystem os;
        wmi->GetOsInformation(os);
    });
    Time("GetVolumeInfo (DRIVE_LIST)", repeats, [&] {
        std::vector<std::shared_ptr<WmiStorageVolume>> volumes;
        wmi->GetVolumeInfo(volumes);
    });
    return 0;
}
