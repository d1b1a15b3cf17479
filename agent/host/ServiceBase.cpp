#include <winsock2.h>  // before anything that brings in windows.h

#include "ServiceBase.h"

#include "AgentProcess.h"
#include "Basekit.h"
#include "win/ScopeExit.h"

#include <chrono>

namespace agent {

ServiceBase::ServiceBase(const wchar_t* name, bool canStop, bool canShutdown, bool canPauseContinue)
    : name_(name != nullptr ? name : L"InvalidHalvexServiceName"),
      status_(SERVICE_START_PENDING, (canStop ? SERVICE_ACCEPT_STOP : 0) |
                                         (canPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                                         (canShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0))
{
}

namespace {
// Longer than any control takes; the process ends regardless once it has passed.
constexpr DWORD kControlReturnWaitMs = 10000;
}  // namespace

bool ServiceBase::Run(ServiceBase& service)
{
    AgentProcess* process = AgentProcess::Current();
    if (process == nullptr) {
        return false;
    }
    process->Host.ServiceInstance = &service;
    if (!Callbacks::Dispatch(service.name_)) {
        return false;
    }
    // The stopped report lets the dispatcher return, and it is made inside the stop control.
    // Where the dispatcher calls the handler on a thread of its own (as under Wine), the
    // control is answered only after the handler has returned; ending the process before then
    // loses the answer, and whoever asked for the stop is told that the request failed.
    service.WaitForControlsToReturn(kControlReturnWaitMs);
    return true;
}

void ServiceBase::WaitForControlsToReturn(DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(controlsMutex_);
    controlsReturned_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return runningControls_ == 0; });
}

ServiceBase* ServiceBase::Instance()
{
    AgentProcess* process = AgentProcess::Current();
    return process != nullptr ? process->Host.ServiceInstance.load() : nullptr;
}

void ServiceBase::ServiceMain(DWORD argc, wchar_t** argv)
{
    if (!status_.RegisterHandler(name_, &Callbacks::Control)) {
        // Without a status handle the service can neither report nor be stopped, and the
        // dispatcher would wait for it forever; nothing has been started yet, so end here.
        DWORD error = GetLastError();
        EventLogger::WriteErrorLogEvent(L"ServiceBase::ServiceMain->Could not register the control handler");
        ExitProcess(error != NO_ERROR ? error : ERROR_SERVICE_SPECIFIC_ERROR);
    }
    ReportState(SERVICE_START_PENDING);
    DWORD error = OnStart(argc, argv);
    if (error != NO_ERROR) {
        // The agent never started: say so instead of reporting it running.
        ReportState(SERVICE_STOPPED, error);
        return;
    }
    ReportState(SERVICE_RUNNING);
}

void ServiceBase::Control(DWORD control)
{
    {
        std::lock_guard<std::mutex> lock(controlsMutex_);
        ++runningControls_;
    }
    const auto returned = kzwin::scope_exit([this] {
        {
            std::lock_guard<std::mutex> lock(controlsMutex_);
            --runningControls_;
        }
        controlsReturned_.notify_all();
    });
    switch (control) {
        case SERVICE_CONTROL_STOP:
            ReportState(SERVICE_STOP_PENDING);
            OnStop();
            ReportState(SERVICE_STOPPED);
            break;
        case SERVICE_CONTROL_PAUSE:
            ReportState(SERVICE_PAUSE_PENDING);
            OnPause();
            ReportState(SERVICE_PAUSED);
            break;
        case SERVICE_CONTROL_CONTINUE:
            ReportState(SERVICE_CONTINUE_PENDING);
            OnContinue();
            ReportState(SERVICE_RUNNING);
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            OnShutdown();
            ReportState(SERVICE_STOPPED);
            break;
        default:
            break;
    }
}

void ServiceBase::ReportState(DWORD state, DWORD win32ExitCode)
{
    status_.Report(state, win32ExitCode);
}

}  // namespace agent
