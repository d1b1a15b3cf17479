#include "ServiceBase.h"

#include "AgentContext.h"
#include "Basekit.h"

namespace agent {

ServiceBase::ServiceBase(const wchar_t* name, bool canStop, bool canShutdown, bool canPauseContinue)
    : name_(name != nullptr ? name : L"InvalidHalvexServiceName"),
      status_(SERVICE_START_PENDING, (canStop ? SERVICE_ACCEPT_STOP : 0) |
                                         (canPauseContinue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                                         (canShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0))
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
    ReportState(SERVICE_RUNNING);
}

void ServiceBase::Control(DWORD control)
{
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
