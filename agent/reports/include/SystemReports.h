#pragma once
// SYSTEM_INFO, PROCESS_LIST and STARTUP_APPLICATIONS: ask the libraries afresh on every request
// and answer with one packet. They run on the connection thread with ConnectionLock held.
#include "AgentLink.h"
#include "Packet.h"

namespace agent {

class SystemReports {
public:
    // computerName and publicIp (zero-terminated, at most 32 bytes) are read at every request.
    SystemReports(AgentLink& link, const wchar_t* computerName, const char* publicIp);

    void HandleSystemInfo(const Packet& received);
    void HandleProcessList(const Packet& received);
    void HandleStartupApplications(const Packet& received);

private:
    AgentLink& link_;
    const wchar_t* computerName_;
    const char* publicIp_;
};

}  // namespace agent
