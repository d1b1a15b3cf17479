#pragma once
// Connects one service object to the service control manager and reports its state.
#include <windows.h>

#include <mutex>

#include "win/Service.h"
#include "win/UniqueResource.h"

namespace agent {

class ServiceBase {
public:
    // name: the service name ("InvalidHalvexServiceName" when null). The flags select the
    // accepted controls: stop (1), shutdown (4), pause and continue (2).
    ServiceBase(const wchar_t* name, bool canStop = true, bool canShutdown = true,
                bool canPauseContinue = false);
    virtual ~ServiceBase() = default;
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    // Makes service the process's service object and runs the control dispatcher. Returns false
    // when the dispatcher cannot be started (for example from a console); otherwise returns once
    // the service has stopped.
    [[nodiscard]] static bool Run(ServiceBase& service);

    // False when the service could not be built (its stop-request event is missing).
    bool Ready() const { return static_cast<bool>(stopRequested_); }
    const wchar_t* Name() const { return name_; }
    DWORD CurrentState() const { return status_.State(); }
    DWORD ControlsAccepted() const { return status_.ControlsAccepted(); }

protected:
    // 0 when the service started; otherwise a system error code, and the service is reported
    // stopped with that code.
    virtual DWORD OnStart(DWORD argc, wchar_t** argv) { return NO_ERROR; }
    virtual void OnStop() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}

private:
    // The service object of the process while the service runs (ServiceInstance).
    static ServiceBase* Instance();
    using Callbacks = kzwin::ServiceCallbacks<ServiceBase, &ServiceBase::Instance>;
    friend Callbacks;

    // On the control manager's thread: registers the control handler, starts the service, and
    // then carries out a stop control once one has been answered (see Control).
    void ServiceMain(DWORD argc, wchar_t** argv);
    // The control handler's work for one control code. A stop is reported pending and handed to
    // ServiceMain, so that the handler returns (and the control is answered) before the service
    // reports stopped; pause, continue and shutdown are carried out here.
    void Control(DWORD control);
    void ReportState(DWORD state, DWORD win32ExitCode = NO_ERROR);

    const wchar_t* name_;
    kzwin::ServiceStatus status_;        // with the status handle, null until the handler is registered
    std::mutex reportMutex_;             // one report at a time: ServiceMain and the handler both report
    kzwin::UniqueHandle stopRequested_;  // manual reset: a stop or shutdown control has come
    bool shutDown_ = false;              // the control was a shutdown, already reported stopped
};

}  // namespace agent
