#pragma once
// The agent's scan-and-fix manager: built once at program start, which loads the plug-ins from
// the agent's folder, and never destroyed. It logs to the event log and answers through peer.
#include "Packet.h"
#include "ScanFixPeer.h"

namespace agent {

class ScanManager;

class ScanFixAgent {
public:
    // peer must live as long as the process: the manager uses it until the process ends.
    explicit ScanFixAgent(ScanFixPeer& peer);
    // Leaves the manager alone (see manager_).
    ~ScanFixAgent() = default;
    ScanFixAgent(const ScanFixAgent&) = delete;
    ScanFixAgent& operator=(const ScanFixAgent&) = delete;

    // Packet handlers; connection thread.
    void HandleStartScan(const Packet& received);
    void HandleCheckScan(const Packet& received);
    void HandleStopScan(const Packet& received);
    void HandleStartFix(const Packet& received);

private:
    // Deliberately never deleted: engines may still call back on their own threads while the
    // process exits, and the manager they report to must still be there.
    ScanManager* const manager_;
};

}  // namespace agent
