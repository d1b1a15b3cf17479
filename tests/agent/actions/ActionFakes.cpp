/*
 * Supplies test bodies for the system, defragmentation, client, process and event log classes that
 * the action handlers call. Instead of doing the work, the calls that matter to the tests append a
 * line to the journal in Fake(), so their order across classes can be compared as one list. Tests
 * script volumes and send results in the same object beforehand and clear it with ResetFake.
 * Engine callbacks are kept apart from it, so a test can play the engine and report results
 * itself.
 */
#include "ActionFakes.h"

#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Deskweaver.h"
#include "Packet.h"

using namespace agent;

namespace {
// Both callbacks are overwritten by each engine built and are not cleared by ResetFake, so they
// can outlast the test that set them.
Compactor::AnalysisCallback g_onAnalysis = nullptr;
Compactor::CompletionCallback g_onCompleted = nullptr;

// Puts "|" between items: "C:\" and "D:\" become "C:\|D:\". An empty list gives empty text.
std::wstring Joined(const std::vector<std::wstring>& items)
{
    std::wstring s;
    for (const auto& i : items) s += (s.empty() ? L"" : L"|") + i;
    return s;
}
}  // namespace

ActionFakeData& Fake()
{
    static ActionFakeData data;
    return data;
}
void ResetFake()
{
    // Assigning a fresh object drops volumes, scripted results, journal and sent texts together,
    // so nothing carries over to the next test.
    Fake() = ActionFakeData{};
}
Compactor::AnalysisCallback EngineAnalysisCallback()
{
    return g_onAnalysis;
}
Compactor::CompletionCallback EngineCompletionCallback()
{
    return g_onCompleted;
}

WmiManager* WmiManager::Instance()
{
    static WmiManager instance;
    return &instance;
}
// These leave the caller's output arguments as they were.
void WmiManager::GetCpuUsage(std::uint32_t&, std::uint32_t&, std::uint32_t&) {}
void WmiManager::GetAvailableMemory(std::uint32_t&) {}
void WmiManager::GetVisibleMemory(std::uint32_t&) {}
void WmiManager::GetProcessorInfo(WmiProcessor&) {}
void WmiManager::GetComputerMakeAndModel(std::wstring&, std::wstring&) {}
void WmiManager::GetOsInformation(WmiOperatingSystem&) {}
void WmiManager::GetProcessList(std::vector<std::shared_ptr<WmiProcess>>&) {}
void WmiManager::GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>&) {}
void WmiManager::GetProcessFileInfo(const std::wstring&, ProcessInfo&) {}
void WmiManager::GetVolumeInfo(std::vector<std::shared_ptr<WmiStorageVolume>>& volumes)
{
    // Fresh objects on every call, as the library makes them.
    for (const auto& v : Fake().volumes) volumes.push_back(std::make_shared<WmiStorageVolume>(*v));
}

Compactor::Compactor(AnalysisCallback onAnalysis, CompletionCallback onCompleted)
{
    g_onAnalysis = onAnalysis;
    g_onCompleted = onCompleted;
}
Compactor::~Compactor() = default;
void Compactor::Analyze(std::wstring& volume)
{
    // The "analyze1" prefix tells this single-volume overload from the list one below.
    Fake().journal.push_back(L"analyze1:" + volume);
}
void Compactor::Analyze(std::vector<std::wstring>& volumes)
{
    Fake().journal.push_back(L"analyze:" + Joined(volumes));
}
void Compactor::Defragment(std::wstring& volume)
{
    Fake().journal.push_back(L"defragment:" + volume);
}

Deskweaver::Deskweaver(const wchar_t* host, uint32_t port) : port_(port), socket_(0)
{
    Fake().journal.push_back(L"client:" + std::wstring(host) + L":" + std::to_wstring(port));
}
Deskweaver::~Deskweaver()
{
    Fake().journal.push_back(L"client destroyed");
}
uint32_t Deskweaver::Start()
{
    Fake().journal.push_back(L"client start");
    return 0;
}
uint32_t Deskweaver::Stop()
{
    Fake().journal.push_back(L"client stop");
    return 0;
}

bool ProcessUtils::TerminateProcessAsSystem(const wchar_t* imageName)
{
    Fake().journal.push_back(L"terminate:" + std::wstring(imageName));
    return true;
}
bool ProcessUtils::LaunchApplicationAsLocalSystem(const wchar_t* applicationName, wchar_t* commandLine,
                                                  WORD showMode, const wchar_t* desktop)
{
    // A null application name is written as "(null)"; the command line and desktop are appended as
    // they are and must not be null.
    Fake().journal.push_back(L"launch:" + std::wstring(applicationName ? applicationName : L"(null)") + L"|" +
                             commandLine + L"|" + std::to_wstring(showMode) + L"|" + desktop);
    return false;  // a failed start must not change what the agent does
}
void EventLogger::WriteInfoLogEvent(const std::wstring& text)
{
    Fake().journal.push_back(L"info:" + text);
}

// The text is recorded before the result is picked, so a send scripted to fail still shows up in
// the journal.
int FakeSend(const std::wstring& text)
{
    Fake().sent.push_back(text);
    Fake().journal.push_back(L"send:" + text);
    if (!Fake().sendResults.empty()) {
        // Each send uses up one scripted result. Once the queue is empty, sends succeed in full
        // again.
        int r = Fake().sendResults.front();
        Fake().sendResults.pop_front();
        return r;
    }
    // A full send is counted in bytes of the converted text, not in wide characters.
    return static_cast<int>(AnsiFromWide(text).size());
}
