// What a simulated machine reports: its hardware, software and findings, made up from a per-machine
// seed so that one machine answers alike from one request to the next (same processes, same
// volumes) while the figures that move on a real machine (processor shares, free space) vary.
// Every row and entry has the shape the agent and its scan-and-fix engines give it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "Packet.h"
#include "Random.h"

namespace loadgen {

// The engines a scan runs, in order, by the names they report; "Ram Trim" only fixes.
constexpr int kScanSteps = 5;
extern const wchar_t* const kScanSequence[kScanSteps];
bool IsEngineName(const std::wstring& name);

struct Volume {
    wchar_t letter;
    std::int64_t capacity;  // bytes
    std::int64_t free;      // bytes
};

// The machine a seed stands for. Cheap to rebuild: nothing of it is kept per agent but the seed.
struct MachineProfile {
    explicit MachineProfile(std::uint64_t seed);

    std::uint64_t seed;
    int cpu;    // index into the processor table
    int make;   // index into the maker table
    int os;     // index into the system table
    bool wide;  // 64-bit system
    int ramGiB;
    std::uint32_t visibleKiB;
    std::wstring computerName;
    int antivirus;    // index into the product table, -1 none
    int firewall;     // -1 none
    int volumeCount;  // 1..3: C, then D and E
};

// A value as the agent puts it between the quotes of a list row.
std::wstring RowValue(std::wstring_view value);
// The agent's time stamp layout, e.g. "Wed Jan 02 02:03:55 1980" (UTC).
std::wstring FormatTimestamp(std::time_t when);

// Packets and list texts of the agent's replies, for the machine of a profile.
agent::Packet SystemInfoPacket(const MachineProfile& m, const std::wstring& machineName, std::time_t now,
                               Random& live);
std::wstring ProcessListText(const MachineProfile& m, Random& live);
std::wstring StartupListText(const MachineProfile& m);
// The volumes now; free space drifts a little from one call to the next.
std::vector<Volume> Volumes(const MachineProfile& m, Random& live);
// fragmentation[i] < 0 writes "Analyzing...", as for a volume not analysed yet.
std::wstring DriveListText(const std::vector<Volume>& volumes, const std::vector<int>& fragmentation);

// What the engine of a scan step returns (its own result text, before the agent adds its entries).
std::wstring ScanResultText(int step, const MachineProfile& m, Random& live);
// What an engine returns for a fix of one problem (the problem's entries, "Result", "Detail").
std::wstring FixResultText(const std::wstring& engine, const agent::Packet& problem, Random& live);

}  // namespace loadgen
