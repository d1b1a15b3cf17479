#include "ServiceBase.h"

#include "AgentContext.h"
#include "Basekit.h"

namespace agent {

ServiceBase::ServiceBase(const wchar_t* name, bool canStop, bool canShutdown, bool canPauseContinue)
    : name_(name != nullptr ? name : L"InvalidHalvexServiceName"),
      status_(SERVICE_START_PENDING, (canStop ? SERVICE_ACCEPT_STOP : 0) |
                                         (canPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                                         (canShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0)),
      stopRequested_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

bool ServiceBase::Run(ServiceBase& service)
{
    g_AgentContext.ServiceInstance = &service;
    return Callbacks::Dispatch(service.name_);
}

ServiceBase* ServiceBase::Instance()
{
    return g_AgentContext.ServiceInstance;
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
    {
        // A stop that came during the start has already been reported pending.
        std::lock_guard<std::mutex> guard(reportMutex_);
        if (WaitForSingleObject(stopRequested_.get(), 0) != WAIT_OBJECT_0) {
            status_.Report(SERVICE_RUNNING, NO_ERROR);
        }
    }
    // The stop itself runs here, after the stop control has returned. Reporting stopped lets the
    // dispatcher return and the process end; where the dispatcher runs the handler on a thread of
    // its own (as under Wine), it answers the control only after the handler has returned, and an
    // answer not yet sent when the process ends is lost: the control manager then reports the stop
    // request as failed although the service stopped. The stop's own work (the agent's stop and
    // the wait for its worker) keeps the stopped report well after that answer.
    WaitForSingleObject(stopRequested_.get(), INFINITE);
    if (shutDown_) {
        return;
    }
    OnStop();
    ReportState(SERVICE_STOPPED);
}

void ServiceBase::Control(DWORD control)
{
    switch (control) {
        case SERVICE_CONTROL_STOP: {
            // Answered at once; ServiceMain stops the service and reports it stopped.
            std::lock_guard<std::mutex> guard(reportMutex_);
            status_.Report(SERVICE_STOP_PENDING, NO_ERROR);
            SetEvent(stopRequested_.get());
            break;
        }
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
        case SERVICE_CONTROL_SHUTDOWN: {
            OnShutdown();
            std::lock_guard<std::mutex> guard(reportMutex_);
            status_.Report(SERVICE_STOPPED, NO_ERROR);
            shutDown_ = true;
            SetEvent(stopRequested_.get());
            break;
        }
        default:
            break;
    }
}

void ServiceBase::ReportState(DWORD state, DWORD win32ExitCode)
{
    std::lock_guard<std::mutex> guard(reportMutex_);
    status_.Report(state, win32ExitCode);
}

}  // namespace agent
