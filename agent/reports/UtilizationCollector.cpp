// Feeds the utilization rules from Sysprobe, the connection and AgentContext.
#include <winsock2.h>  // before anything that brings in windows.h

#include <cstdint>
#include <string>

#include "AgentContext.h"
#include "Basekit.h"
#include "Connection.h"
#include "FormatTimestamp.h"
#include "PacketDispatcher.h"
#include "ServerConnection.h"
#include "Utilization.h"
#include "WmiManager.h"

namespace agent {

KZ_AGENT_OBJECT(kSlotProcessorUsage) ProcessorUtilization g_ProcessorUsage;
KZ_AGENT_OBJECT(kSlotMemoryUsage) MemoryUtilization g_MemoryUsage;

namespace {

class AgentUtilizationHost : public UtilizationHost {
public:
    UtilizationSample QuerySample() override
    {
        UtilizationSample s;
        std::uint32_t user = 0, kernel = 0;
        WmiManager::Instance()->GetCpuUsage(user, kernel, s.processor);
        WmiManager::Instance()->GetAvailableMemory(s.available);
        WmiManager::Instance()->GetVisibleMemory(s.visible);
        return s;
    }
    bool IsConnected() override { return g_AgentContext.Connected; }
    int Send(const Packet& packet) override { return SendPacket(packet); }
    void Dispatch(std::int64_t type, const Packet& received) override { agent::Dispatch(type, received); }
    void DropConnection() override { agent::DropConnection(); }
    std::wstring Timestamp() override
    {
        wchar_t buffer[256] = {};
        FormatTimestamp(buffer, 256);
        return buffer;
    }
    std::wstring MachineName() override { return g_AgentContext.MachineName; }
};

UtilizationState State()
{
    return UtilizationState{g_ProcessorUsage, g_MemoryUsage, g_AgentContext.LastSampleTick,
                            g_AgentContext.LastReportTick};
}

void HandleUtilization(std::int64_t, const Packet&)
{
    CScopedLock lock(g_AgentContext.ConnectionLock);
    AgentUtilizationHost host;
    UtilizationState state = State();
    SendUtilizationReport(state, host);
}

}  // namespace

KZ_REGISTER_PACKET_HANDLER(PacketType::UTILIZATION, HandleUtilization);

void RunPeriodicWork(std::int32_t passStart, bool& firstReport)
{
    CScopedLock lock(g_AgentContext.ConnectionLock);
    AgentUtilizationHost host;
    UtilizationState state = State();
    DoPeriodicWork(passStart, firstReport, state, host);
}

}  // namespace agent
