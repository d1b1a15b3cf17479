// SYSTEM_INFO, PROCESS_LIST and STARTUP_APPLICATIONS: ask the libraries afresh on every request
// and answer with one packet. They run on the connection thread with ConnectionLock held.
#include "SystemReports.h"

#include <windows.h>

#include <cstring>

#include "AnsiCodePage.h"
#include "FormatTimestamp.h"
#include "Guardstat.h"
#include "PacketType.h"
#include "ReportLists.h"
#include "WmiManager.h"

namespace agent {

namespace {

// The variable read as 8-bit text into 256 bytes: unset or 256 characters and more give "".
std::wstring ProgramFilesValue()
{
    char buffer[256];
    DWORD n = GetEnvironmentVariableA("ProgramFiles", buffer, sizeof(buffer));
    if (n == 0 || n >= sizeof(buffer)) return {};
    return WideFromAnsi(std::string_view(buffer, n));
}

}  // namespace

SystemReports::SystemReports(AgentLink& link, const wchar_t* computerName, const char* publicIp)
    : link_(link), computerName_(computerName), publicIp_(publicIp)
{
}

void SystemReports::HandleSystemInfo(const Packet&)
{
    SystemInfoFacts facts;
    wchar_t timestamp[256] = {};
    FormatTimestamp(timestamp, 256);
    facts.timestamp = timestamp;
    facts.machineName = link_.MachineName();
    facts.ipAddress = WideFromAnsi(std::string_view(publicIp_, strnlen(publicIp_, 32)));
    {
        Guardstat guard;
        int32_t unused1, unused2;
        guard.GetAntivirusStatus(facts.antivirus[0], facts.antivirus[1], unused1, unused2);
        guard.GetFirewallStatus(facts.firewall[0], facts.firewall[1], unused1, unused2);
    }
    WmiManager::Instance()->GetProcessorInfo(facts.processor);
    WmiManager::Instance()->GetComputerMakeAndModel(facts.make, facts.model);
    WmiManager::Instance()->GetOsInformation(facts.os);
    facts.computerName = computerName_;
    (void)link_.SendPacket(BuildSystemInfoPacket(facts));  // best effort
}

void SystemReports::HandleProcessList(const Packet&)
{
    std::vector<std::shared_ptr<WmiProcess>> processes;
    WmiManager::Instance()->GetProcessList(processes);
    // best effort: a report that cannot be written is lost
    (void)link_.SendPacket(
        BuildListPacket(ToValue(PacketType::PROCESS_LIST), link_.MachineName(), BuildProcessList(processes)));
}

void SystemReports::HandleStartupApplications(const Packet&)
{
    std::vector<std::shared_ptr<WmiStartupCommand>> commands;
    WmiManager::Instance()->GetStartupApplicationList(commands);
    std::vector<StartupRow> rows;
    for (const auto& entry : commands) {
        if (!entry) continue;
        std::wstring command = entry->Command();
        std::wstring programFiles;
        if (StartupUsesProgramFiles(command)) programFiles = ProgramFilesValue();
        ProcessInfo info;
        WmiManager::Instance()->GetProcessFileInfo(StartupFilePath(command, programFiles), info);
        rows.push_back({entry->Name(), info.Description(), info.CompanyName()});
    }
    // best effort: a report that cannot be written is lost
    (void)link_.SendPacket(BuildListPacket(ToValue(PacketType::STARTUP_APPLICATIONS), link_.MachineName(),
                                           BuildStartupList(rows)));
}

}  // namespace agent
