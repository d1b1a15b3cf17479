#pragma once
// Connects one service object to the service control manager and reports its state.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "win/Service.h"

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

    // On the control manager's thread: registers the control handler, then starts the service.
    void ServiceMain(DWORD argc, wchar_t** argv);
    // The control handler's work for one control code.
    void Control(DWORD control);
    void ReportState(DWORD state, DWORD win32ExitCode = NO_ERROR);
    // Waits (at most timeoutMs) until no control handler call is running.
    void WaitForControlsToReturn(DWORD timeoutMs);

    const wchar_t* name_;
    kzwin::ServiceStatus status_;  // with the status handle, null until the handler is registered
    std::mutex controlsMutex_;
    std::condition_variable controlsReturned_;
    int runningControls_ = 0;  // control handler calls not yet returned
};

}  // namespace agent
