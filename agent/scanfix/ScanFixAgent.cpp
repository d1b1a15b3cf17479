// The agent's scan-and-fix objects: its one ScanManager, the event log it writes to, and the
// handlers of the four packet types.
#include "ScanFixAgent.h"

#include "Basekit.h"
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

}  // namespace

ScanFixLog& AgentEventLog()
{
    // Holds nothing: every call goes straight to Basekit's event log.
    static EventLoggerLog log;
    return log;
}

ScanFixAgent::ScanFixAgent(ScanFixPeer& peer)
    : manager_(new ScanManager(kzwin::ModuleFolder(), AgentEventLog(), peer))
{
}

void ScanFixAgent::HandleStartScan(const Packet& received)
{
    manager_->HandleStartScan(received);
}

void ScanFixAgent::HandleCheckScan(const Packet& received)
{
    manager_->HandleCheckScan(received);
}

void ScanFixAgent::HandleStopScan(const Packet& received)
{
    manager_->HandleStopScan(received);
}

void ScanFixAgent::HandleStartFix(const Packet& received)
{
    manager_->HandleStartFix(received);
}

}  // namespace agent
