// Handler time per request for the two largest list replies, measured through Dispatch.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "Basekit.h"
#include "DefragActions.h"
#include "PacketDispatcher.h"
#include "SystemReports.h"

using namespace agent;

extern std::atomic<long long> g_benchBytesSent;
int BenchSend(const std::wstring& text);

namespace {

// The agent's link with a send that converts like the real one but writes nowhere.
class BenchLink final : public AgentLink {
public:
    BenchLink() { InitializeCriticalSection(&lock_); }
    CRITICAL_SECTION& ConnectionLock() override { return lock_; }
    std::wstring MachineName() override { return L"MAC=00-1A-2B-3C-4D-5E"; }
    int SendPacket(const Packet& packet) override { return SendPacketText(packet.ToText()); }
    // Enters the lock that wmain already holds on this same thread. A critical section is
    // recursive for its owner, so this does not block.
    int SendPacketText(const std::wstring& text) override
    {
        CScopedLock lock(lock_);
        return BenchSend(text);
    }

private:
    CRITICAL_SECTION lock_;
};

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f)
{
    // The cast comes before the division, so fractions of a second survive: 25 ticks at 10,000,000
    // per second give 0.0000025 s, or 2.5 us.
    return double(b.QuadPart - a.QuadPart) / f.QuadPart;
}

// Needs rounds of at least 1, because it divides by rounds and reads the last element of the
// samples.
void Measure(PacketDispatcher& dispatcher, const char* label, std::int64_t type, int rounds)
{
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    std::vector<double> us;
    long long before = g_benchBytesSent;
    for (int i = 0; i < rounds; ++i) {
        // The timed span covers building the empty packet, the dispatch and the handler with its
        // send; storing the sample falls outside it.
        QueryPerformanceCounter(&t0);
        dispatcher.Dispatch(type, Packet());
        QueryPerformanceCounter(&t1);
        us.push_back(Seconds(t0, t1, freq) * 1e6);
    }
    std::sort(us.begin(), us.end());
    long long bytes = (g_benchBytesSent - before) / rounds;
    // The samples are sorted by now, so positions serve as percentiles: with 200 rounds the median
    // is index 100, p90 is index 180 and max is index 199.
    std::printf("%-34s rounds %4d  bytes/packet %6lld  median %8.1f us  p90 %8.1f us  max %8.1f us\n", label,
                rounds, bytes, us[us.size() / 2], us[us.size() * 9 / 10], us.back());
}

}  // namespace

int wmain()
{
    BenchLink link;
    wchar_t computerName[256] = L"BENCH";
    char publicIp[32] = {};
    SystemReports reports(link, computerName, publicIp);
    auto engine = std::make_shared<Compactor>(nullptr, nullptr);
    VolumeList volumes;
    DefragCompletionMap completions;
    DefragActions defrag(link, engine, volumes, completions);
    PacketDispatcher dispatcher(link);
    // The handlers capture reports and defrag by reference; both are declared before the
    // dispatcher and so outlive it.
    if (!dispatcher.Register(PacketType::PROCESS_LIST,
                             [&](std::int64_t, const Packet& p) { reports.HandleProcessList(p); }) ||
        !dispatcher.Register(PacketType::DRIVE_LIST,
                             [&](std::int64_t, const Packet& p) { defrag.HandleDriveList(p); })) {
        return 1;
    }
    CScopedLock lock(link.ConnectionLock());  // as on the connection thread
    // The literals 5 and 6 must equal the packet types registered above, or the handlers are not
    // the ones measured.
    Measure(dispatcher, "PROCESS_LIST, 300 processes", 5, 200);
    Measure(dispatcher, "DRIVE_LIST, 26 volumes", 6, 200);
    return 0;
}
