/*
 * Implements WmiManager and Guardstat with functions that answer from the single ReportFakeData
 * object behind Fake(). A test fills that object before the reports query it, and the process list
 * and file info calls also leave a record there.
 */
#include "ReportFakes.h"

#include "AnsiCodePage.h"
#include "Guardstat.h"
#include "Packet.h"

using namespace agent;

ReportFakeData& Fake()
{
    static ReportFakeData data;
    return data;
}

void ResetFake()
{
    // Assigning a fresh value clears inputs and records together, while references from Fake()
    // stay valid because the object itself remains.
    Fake() = ReportFakeData{};
}

WmiManager* WmiManager::Instance()
{
    static WmiManager instance;
    return &instance;
}
void WmiManager::GetCpuUsage(std::uint32_t&, std::uint32_t&, std::uint32_t&) {}
void WmiManager::GetAvailableMemory(std::uint32_t&) {}
void WmiManager::GetVisibleMemory(std::uint32_t&) {}
void WmiManager::GetProcessorInfo(WmiProcessor& p)
{
    p = Fake().processor;
}
void WmiManager::GetComputerMakeAndModel(std::wstring& make, std::wstring& model)
{
    make = Fake().make;
    model = Fake().model;
}
void WmiManager::GetOsInformation(WmiOperatingSystem& os)
{
    os = Fake().os;
}
void WmiManager::GetProcessList(std::vector<std::shared_ptr<WmiProcess>>& list)
{
    ++Fake().processListCalls;
    list = Fake().processes;
}
void WmiManager::GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>& list)
{
    list = Fake().startup;
}
void WmiManager::GetProcessFileInfo(const std::wstring& path, ProcessInfo& info)
{
    Fake().fileInfoPaths.push_back(path);
    auto it = Fake().fileInfo.find(path);
    // An unknown path leaves info as the caller passed it, which is how a missing file is played.
    if (it != Fake().fileInfo.end()) info = it->second;
}
void WmiManager::GetVolumeInfo(std::vector<std::shared_ptr<WmiStorageVolume>>&) {}

Guardstat::Guardstat() = default;
Guardstat::~Guardstat() = default;
void Guardstat::GetAntivirusStatus(std::wstring& a, std::wstring& b, int32_t&, int32_t&)
{
    a = Fake().antivirus[0];
    b = Fake().antivirus[1];
}
void Guardstat::GetFirewallStatus(std::wstring& a, std::wstring& b, int32_t&, int32_t&)
{
    a = Fake().firewall[0];
    b = Fake().firewall[1];
}
