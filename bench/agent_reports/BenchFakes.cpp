// Library stand-ins for the benchmark: fixed data sets, and a send that does the real send's
// conversion to the ANSI code page but writes nowhere.
#include <atomic>
#include <string>

#include "AnsiCodePage.h"
#include "Compactor.h"
#include "Guardstat.h"
#include "Packet.h"
#include "WmiManager.h"

// Running total over every send and never reset, so Measure reads it before and after its rounds
// and works with the difference.
std::atomic<long long> g_benchBytesSent{0};

WmiManager* WmiManager::Instance()
{
    static WmiManager instance;
    return &instance;
}
// The empty bodies here leave the output arguments untouched, so a caller sees whatever it
// initialised them to.
void WmiManager::GetCpuUsage(std::uint32_t&, std::uint32_t&, std::uint32_t&) {}
void WmiManager::GetAvailableMemory(std::uint32_t&) {}
void WmiManager::GetVisibleMemory(std::uint32_t&) {}
void WmiManager::GetProcessorInfo(WmiProcessor&) {}
void WmiManager::GetComputerMakeAndModel(std::wstring&, std::wstring&) {}
void WmiManager::GetOsInformation(WmiOperatingSystem&) {}
// Appends without clearing, so the caller must pass an empty list to get exactly 300 rows. The
// load figure wraps at 100: process 250 reports 50.
void WmiManager::GetProcessList(std::vector<std::shared_ptr<WmiProcess>>& list)
{
    for (int i = 0; i < 300; ++i) {
        auto p = std::make_shared<WmiProcess>();
        p->SetProcessName(L"process_" + std::to_wstring(i) + L".exe");
        p->SetPercentProcessorTime(static_cast<std::uint32_t>(i % 100));
        p->SetCompanyName(L"Example Software Corporation");
        list.push_back(std::move(p));
    }
}
void WmiManager::GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>&) {}
void WmiManager::GetProcessFileInfo(const std::wstring&, ProcessInfo&) {}
void WmiManager::GetVolumeInfo(std::vector<std::shared_ptr<WmiStorageVolume>>& volumes)
{
    // Drive letters run from "A:" to "Z:", so i = 2 gives "C:". Free space grows by one byte per
    // volume, which stays at about 6.17 percent of the size and agrees with the fixed 6.
    for (int i = 0; i < 26; ++i) {
        auto v = std::make_shared<WmiStorageVolume>();
        v->SetVolumeName(std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":");
        v->SetVolumeSize(2000398934016ull);
        v->SetFreeSpace(123456789012ull + i);
        v->SetPercentFreeSpace(6);
        volumes.push_back(std::move(v));
    }
}

Guardstat::Guardstat() = default;
Guardstat::~Guardstat() = default;
void Guardstat::GetAntivirusStatus(std::wstring&, std::wstring&, int32_t&, int32_t&) {}
void Guardstat::GetFirewallStatus(std::wstring&, std::wstring&, int32_t&, int32_t&) {}

// Both callbacks are dropped, so nothing is ever reported back through them.
Compactor::Compactor(AnalysisCallback, CompletionCallback) {}
Compactor::~Compactor() = default;
void Compactor::Analyze(std::wstring&) {}
void Compactor::Analyze(std::vector<std::wstring>&) {}
void Compactor::Defragment(std::wstring&) {}

// Counts bytes after the conversion, not wide characters; the two differ when the code page needs
// several bytes for a character.
int BenchSend(const std::wstring& text)
{
    std::string bytes = agent::AnsiFromWide(text);
    g_benchBytesSent += static_cast<long long>(bytes.size());
    return static_cast<int>(bytes.size());
}
