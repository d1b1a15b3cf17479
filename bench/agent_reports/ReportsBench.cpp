// Handler time per request for the two largest list replies, measured through Dispatch.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "AgentContext.h"
#include "Basekit.h"
#include "PacketDispatcher.h"

using namespace agent;

extern std::atomic<long long> g_benchBytesSent;

namespace {

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f)
{
    return double(b.QuadPart - a.QuadPart) / f.QuadPart;
}

void Measure(const char* label, std::int64_t type, int rounds)
{
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    std::vector<double> us;
    long long before = g_benchBytesSent;
    for (int i = 0; i < rounds; ++i) {
        QueryPerformanceCounter(&t0);
        Dispatch(type, Packet());
        QueryPerformanceCounter(&t1);
        us.push_back(Seconds(t0, t1, freq) * 1e6);
    }
    std::sort(us.begin(), us.end());
    long long bytes = (g_benchBytesSent - before) / rounds;
    std::printf("%-34s rounds %4d  bytes/packet %6lld  median %8.1f us  p90 %8.1f us  max %8.1f us\n", label,
                rounds, bytes, us[us.size() / 2], us[us.size() * 9 / 10], us.back());
}

}  // namespace

int wmain()
{
    lstrcpyW(g_AgentContext.MachineName, L"MAC=00-1A-2B-3C-4D-5E");
    CScopedLock lock(g_AgentContext.ConnectionLock);  // as on the connection thread
    Measure("PROCESS_LIST, 300 processes", 5, 200);
    Measure("DRIVE_LIST, 26 volumes", 6, 200);
    return 0;
}
