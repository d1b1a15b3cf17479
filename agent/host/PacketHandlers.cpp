// Every packet type the agent answers, with its handler. ACK, START_COLLECTION and
// STOP_COLLECTION are answered by the dispatcher itself; DEFRAG_COMPLETED, CHECK_FIX, STOP_FIX,
// SCAN_REPONSE, FIX_RESPONSE and END_SCAN are never answered (the dispatcher logs them).
// A new packet type: add its value to PacketType.h, its handler to the feature it belongs to,
// and a row here.
#include "PacketHandlers.h"

#include "DefragActions.h"
#include "RemoteDesktopControl.h"
#include "ScanFixAgent.h"
#include "SystemReports.h"
#include "UtilizationReports.h"

namespace agent {

namespace {

// A handler that calls method on feature with the received packet.
template <class Feature>
PacketHandler On(Feature& feature, void (Feature::*method)(const Packet&))
{
    return [&feature, method](std::int64_t, const Packet& received) { (feature.*method)(received); };
}

}  // namespace

bool RegisterPacketHandlers(PacketDispatcher& dispatcher, AgentFeatures f)
{
    const struct {
        PacketType type;
        PacketHandler handler;
    } table[] = {
        {PacketType::UTILIZATION, On(f.utilization, &UtilizationReports::HandleUtilization)},
        {PacketType::SYSTEM_INFO, On(f.reports, &SystemReports::HandleSystemInfo)},
        {PacketType::PROCESS_LIST, On(f.reports, &SystemReports::HandleProcessList)},
        {PacketType::DRIVE_LIST, On(f.defrag, &DefragActions::HandleDriveList)},
        {PacketType::DEFRAG_ANALYSIS, On(f.defrag, &DefragActions::HandleDefragAnalysis)},
        {PacketType::STARTUP_APPLICATIONS, On(f.reports, &SystemReports::HandleStartupApplications)},
        {PacketType::DEFRAG_REQUEST, On(f.defrag, &DefragActions::HandleDefragRequest)},
        {PacketType::START_REMOTE_DESKTOP_SERVER,
         On(f.remoteDesktop, &RemoteDesktopControl::HandleStartServer)},
        {PacketType::STOP_REMOTE_DESKTOP_SERVER,
         On(f.remoteDesktop, &RemoteDesktopControl::HandleStopServer)},
        {PacketType::START_SCAN, On(f.scanFix, &ScanFixAgent::HandleStartScan)},
        {PacketType::CHECK_SCAN, On(f.scanFix, &ScanFixAgent::HandleCheckScan)},
        {PacketType::STOP_SCAN, On(f.scanFix, &ScanFixAgent::HandleStopScan)},
        {PacketType::START_FIX, On(f.scanFix, &ScanFixAgent::HandleStartFix)},
        {PacketType::DEFRAG_CHECK, On(f.defrag, &DefragActions::HandleDefragCheck)},
    };
    bool all = true;
    for (const auto& row : table) {
        all = dispatcher.Register(row.type, row.handler) && all;
    }
    return all;
}

}  // namespace agent
