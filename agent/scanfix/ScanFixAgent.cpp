// The agent's scan-and-fix objects: the one ScanManager (built at program start, which loads the
// plug-ins), its event log and server connection, and the handlers of the four packet types.
#include <cstdint>

#include "AgentContext.h"
#include "Basekit.h"
#include "Connection.h"
#include "PacketDispatcher.h"
#include "ScanManager.h"
#include "win/ModulePath.h"

namespace agent {

namespace {

class EventLoggerLog final : public ScanFixLog {
public:
    void Info(const std::wstring& text) override { EventLogger::WriteInfoLogEvent(text); }
    void Warning(const std::wstring& text) override { EventLogger::WriteWarningLogEvent(text); }
    void Error(const std::wstring& text) override { EventLogger::WriteErrorLogEvent(text); }
};

class ServerPeer final : public ScanFixPeer {
public:
    void SendPacket(const Packet& packet) override { (void)agent::SendPacket(packet); }
    void SendPacketText(const std::wstring& text) override { (void)agent::SendPacketText(text); }
    // Never called with ScanLock held, so waiting for ConnectionLock here keeps the lock order.
    std::wstring MachineName() override
    {
        CScopedLock lock(g_AgentContext.ConnectionLock);
        return g_AgentContext.MachineName;
    }
};

// Never destroyed: engines may still call back while the process exits.
struct ScanManagerHolder {
    ScanManager* manager = new ScanManager();
};

KZ_AGENT_OBJECT(kSlotScanManager) ScanManagerHolder g_ScanManager;

void HandleStartScan(std::int64_t, const Packet& received)
{
    g_ScanManager.manager->HandleStartScan(received);
}
void HandleCheckScan(std::int64_t, const Packet& received)
{
    g_ScanManager.manager->HandleCheckScan(received);
}
void HandleStopScan(std::int64_t, const Packet& received)
{
    g_ScanManager.manager->HandleStopScan(received);
}
void HandleStartFix(std::int64_t, const Packet& received)
{
    g_ScanManager.manager->HandleStartFix(received);
}

KZ_REGISTER_PACKET_HANDLER(PacketType::START_SCAN, HandleStartScan);
KZ_REGISTER_PACKET_HANDLER(PacketType::CHECK_SCAN, HandleCheckScan);
KZ_REGISTER_PACKET_HANDLER(PacketType::STOP_SCAN, HandleStopScan);
KZ_REGISTER_PACKET_HANDLER(PacketType::START_FIX, HandleStartFix);

}  // namespace

ScanFixLog& AgentEventLog()
{
    static EventLoggerLog log;
    return log;
}

ScanFixPeer& AgentServerPeer()
{
    static ServerPeer peer;
    return peer;
}

ScanManager::ScanManager() : ScanManager(kzwin::ModuleFolder(), AgentEventLog(), AgentServerPeer()) {}

}  // namespace agent
