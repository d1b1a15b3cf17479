#pragma once
// The agent's utilization reports: the on-demand UTILIZATION answer and the periodic work of each
// connection-thread pass, fed from Sysprobe, the connection and the dispatcher.
#include "AgentLink.h"
#include "ConnectionPump.h"
#include "Packet.h"
#include "PacketDispatcher.h"
#include "Utilization.h"

namespace agent {

class UtilizationReports final : public PeriodicWork {
public:
    UtilizationReports(AgentLink& link, ConnectionControl& connection, PacketDispatcher& dispatcher,
                       ProcessorUtilization& processor, MemoryUtilization& memory);

    // UTILIZATION request: a new sample and its report; the received packet is not read.
    void HandleUtilization(const Packet& received);

    void RunPeriodicWork(std::int32_t passStart, bool& firstReport) override;

private:
    class Host;
    UtilizationState State();

    AgentLink& link_;
    ConnectionControl& connection_;
    PacketDispatcher& dispatcher_;
    ProcessorUtilization& processor_;
    MemoryUtilization& memory_;
    std::int32_t lastSampleTick_ = 0;  // 0: sample at the next pass
    std::int32_t lastReportTick_ = 0;  // 0: report due
};

}  // namespace agent
