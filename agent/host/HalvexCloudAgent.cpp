// HalvexCloudAgent: the device agent. Runs as the service of the same name, installs and
// removes that service, or runs as a console process for diagnosis (/debug).
#include <winsock2.h>  // before anything that brings in windows.h

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "AgentCore.h"
#include "AgentIdentity.h"
#include "AgentIdentityTasks.h"
#include "AgentOptions.h"
#include "AgentProcess.h"
#include "AgentService.h"
#include "Basekit.h"
#include "ClientIdentity.h"
#include "ConsoleText.h"
#include "ServiceInstaller.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

namespace agent {

namespace {

const wchar_t kServiceName[] = L"HalvexCloudAgent";
const wchar_t kDisplayName[] = L"Halvex Cloud Agent";
// A worker that has not stopped the agent by then is not waited for any longer.
const DWORD kFinalWorkerWaitMs = 10000;

void PrintUsage()
{
    const wchar_t* const lines[] = {
        L"Usage:\n",
        L"\tHalvexCloudAgent - Starts the service\n",
        L"\tHalvexCloudAgent [OPTION] - Performs the requested service action\n\n",
        L"Options:\n",
        L"\t/install\tInstall the service into the SCM\n",
        L"\t/remove\t\tRemove the service from the SCM\n",
        L"\t/debug\t\tRun the service as a process\n",
        L"\t/help\t\tDisplay this help screen\n\n",
    };
    for (const wchar_t* line : lines) {
        WriteToConsole(line);
    }
}

// Runs "net <arguments>" through the command interpreter and waits for it; its outcome is not
// needed. The interpreter and net.exe are both named by their full path in the system folder: a
// bare "net" would be looked for in the current folder (and then PATH) first, and the agent runs
// with administrator rights from wherever it was started.
void RunNetCommand(const std::wstring& arguments)
{
    const std::wstring system = kzwin::SystemFolder();
    if (system.empty()) {
        return;
    }
    const std::wstring interpreter = system + L"\\cmd.exe";
    // /c strips the outer pair of quotes, leaving: "<system>\net.exe" <arguments>
    std::wstring commandLine =
        L"\"" + interpreter + L"\" /c \"\"" + system + L"\\net.exe\" " + arguments + L"\"";
    std::fflush(stdout);
    std::fflush(stderr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(interpreter.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        return;
    }
    kzwin::UniqueHandle process(started.hProcess);
    kzwin::UniqueHandle thread(started.hThread);
    WaitForSingleObject(process.get(), INFINITE);
}

int RunService(AgentProcess& process)
{
    try {
        AgentService service(kServiceName, process);
        if (!ServiceBase::Run(service)) {
            WriteToConsole(L"Could not start the service");
            return 1;
        }
        // After a shutdown control the worker is still running the agent: end it here so the
        // agent object is destroyed (and a remote-desktop session closed) before the process
        // leaves. After a stop control this changes nothing.
        service.EndWorker();
        if (!service.WaitForWorker(kFinalWorkerWaitMs)) {
            // The agent is still stopping on a pool thread that uses the service object: leave
            // without destroying anything under it.
            EventLogger::WriteErrorLogEvent(L"HalvexCloudAgent->The agent did not stop; ending the process");
            ExitProcess(ERROR_TIMEOUT);
        }
        return 0;
    } catch (const ServiceCreationError& error) {
        wchar_t text[96];
        swprintf(text, 96, L"Could not create the service object (error %lu)\n", error.code);
        WriteToConsole(text);
        EventLogger::WriteErrorLogEvent(text);
        return 1;
    }
}

int Install()
{
    // Before the service: a reinstall over an existing install keeps the key it finds.
    wchar_t computerName[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computerName, &size)) {
        computerName[0] = L'\0';
    }
    ClientIdentity identity(kIdentityContainer, ClientIdentity::KeySet::Machine);
    PrepareIdentity(computerName, identity);
    if (ServiceInstaller::InstallService(kServiceName, kDisplayName, SERVICE_AUTO_START, L"", nullptr,
                                         nullptr) != ERROR_SUCCESS) {
        WriteToConsole(L"Could not install the service\n");
        return 1;
    }
    RunNetCommand(std::wstring(L"start ") + kServiceName);
    return 0;
}

int Remove()
{
    if (ServiceInstaller::UninstallService(kServiceName) != ERROR_SUCCESS) {
        WriteToConsole(L"Could not remove the service\n");
    }
    RemoveIdentity();
    return 1;
}

// Stops and destroys the /debug agent, if there is one; the caller holds ConsoleControlMutex.
void EndDebugAgent(AgentProcess::HostState& host)
{
    if (std::unique_ptr<AgentCore> agent = std::move(host.DebugAgent)) {
        agent->Stop();
    }
}

BOOL WINAPI ConsoleControlHandler(DWORD)
{
    AgentProcess* process = AgentProcess::Current();
    if (process == nullptr) {
        return TRUE;
    }
    // A second event waits until the first has finished with the agent, so wmain never returns
    // while the agent is still being taken down.
    std::lock_guard<std::mutex> guard(process->Host.ConsoleControlMutex);
    EndDebugAgent(process->Host);
    process->Host.DebugStopRequested = true;
    return TRUE;
}

int RunDebug(AgentProcess& process)
{
    RunNetCommand(std::wstring(L"stop ") + kServiceName);
    SetConsoleCtrlHandler(&ConsoleControlHandler, TRUE);
    {
        std::lock_guard<std::mutex> guard(process.Host.ConsoleControlMutex);
        process.Host.DebugAgent = std::make_unique<AgentCore>(process);
        process.Host.DebugAgent->Start();
    }
    while (!process.Host.DebugStopRequested) {
        Sleep(1000);
    }
    // An event that came before the agent was published found nothing to stop.
    std::lock_guard<std::mutex> guard(process.Host.ConsoleControlMutex);
    EndDebugAgent(process.Host);
    return 0;
}

}  // namespace

}  // namespace agent

int wmain(int argc, wchar_t** argv)
{
    using namespace agent;
    // Built first, whatever the command line: it loads the scan-and-fix plug-ins among others.
    AgentProcess process;
    std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    switch (ParseAgentCommand(arguments)) {
        case AgentCommand::Service:
            return RunService(process);
        case AgentCommand::Install:
            return Install();
        case AgentCommand::Remove:
            return Remove();
        case AgentCommand::Debug:
            return RunDebug(process);
        case AgentCommand::Help:
        case AgentCommand::Usage:
            PrintUsage();
            return 0;
    }
    return 0;
}
