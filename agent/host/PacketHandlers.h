#pragma once
// The table of every packet type the agent answers, with its handler.
#include "PacketDispatcher.h"

namespace agent {

class DefragActions;
class RemoteDesktopControl;
class ScanFixAgent;
class SystemReports;
class UtilizationReports;

// The features whose handlers the table names.
struct AgentFeatures {
    SystemReports& reports;
    UtilizationReports& utilization;
    DefragActions& defrag;
    RemoteDesktopControl& remoteDesktop;
    ScanFixAgent& scanFix;
};

// Registers every handler of the table; false when one of them could not be registered (a type
// listed twice, or one the dispatcher keeps for itself).
[[nodiscard]] bool RegisterPacketHandlers(PacketDispatcher& dispatcher, AgentFeatures features);

}  // namespace agent
