// Feeds the utilization rules from Sysprobe, the connection and the dispatcher.
#include "UtilizationReports.h"

#include <cstdint>
#include <string>

#include "Basekit.h"
#include "FormatTimestamp.h"
#include "WmiManager.h"

namespace agent {

// Adapter built for a single call: it stores no readings and reaches the owner's private members
// through a reference, so it must not outlive that owner.
class UtilizationReports::Host final : public UtilizationHost {
public:
    explicit Host(UtilizationReports& owner) : owner_(owner) {}

    UtilizationSample QuerySample() override
    {
        UtilizationSample s;
        // GetCpuUsage fills these two as well, but a sample has no field for them and they are
        // discarded.
        std::uint32_t user = 0, kernel = 0;
        WmiManager::Instance()->GetCpuUsage(user, kernel, s.processor);
        WmiManager::Instance()->GetAvailableMemory(s.available);
        WmiManager::Instance()->GetVisibleMemory(s.visible);
        return s;
    }
    bool IsConnected() override { return owner_.connection_.IsConnected(); }
    int Send(const Packet& packet) override { return owner_.link_.SendPacket(packet); }
    void Dispatch(std::int64_t type, const Packet& received) override
    {
        owner_.dispatcher_.Dispatch(type, received);
    }
    void DropConnection() override { owner_.connection_.DropConnection(); }
    std::wstring Timestamp() override
    {
        wchar_t buffer[256] = {};
        FormatTimestamp(buffer, 256);
        return buffer;
    }
    std::wstring MachineName() override { return owner_.link_.MachineName(); }

private:
    UtilizationReports& owner_;
};

UtilizationReports::UtilizationReports(AgentLink& link, ConnectionControl& connection,
                                       PacketDispatcher& dispatcher, ProcessorUtilization& processor,
                                       MemoryUtilization& memory)
    : link_(link), connection_(connection), dispatcher_(dispatcher), processor_(processor), memory_(memory)
{
}

UtilizationState UtilizationReports::State()
{
    // The struct holds references, so ticks written during a pass land in this object's fields and
    // last until the next one. Both ticks have the same type: swapping them here would still
    // compile and would exchange the sample and report timers.
    return UtilizationState{processor_, memory_, lastSampleTick_, lastReportTick_};
}

void UtilizationReports::HandleUtilization(const Packet&)
{
    // Taken before the query, so adding the sample and sending its report happen under one hold of
    // the lock.
    CScopedLock lock(link_.ConnectionLock());
    Host host(*this);
    UtilizationState state = State();
    SendUtilizationReport(state, host);
}

void UtilizationReports::RunPeriodicWork(std::int32_t passStart, bool& firstReport)
{
    CScopedLock lock(link_.ConnectionLock());
    Host host(*this);
    UtilizationState state = State();
    // passStart is the clock for the whole pass, so time spent in queries or sends does not shift
    // the stored ticks.
    DoPeriodicWork(passStart, firstReport, state, host);
}

}  // namespace agent
