// Where the scan-and-fix code records its messages. The agent uses the event log;
// tests substitute a recorder.
#pragma once

#include <string>

namespace agent {

class ScanFixLog {
public:
    virtual void Info(const std::wstring& text) = 0;
    virtual void Warning(const std::wstring& text) = 0;
    virtual void Error(const std::wstring& text) = 0;

protected:
    ~ScanFixLog() = default;
};

// The agent's event log (Basekit's EventLogger).
ScanFixLog& AgentEventLog();

}  // namespace agent
