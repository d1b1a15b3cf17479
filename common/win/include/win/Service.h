// The plumbing every service of the suite shares: the status record a service reports and the
// handle it reports through, the control dispatcher, and the steps of installing, stopping and
// deleting a service registration. What a service does at start and stop, and what it tells
// about a failed step, stays with the service.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

#include "win/ModulePath.h"
#include "win/UniqueResource.h"

namespace kzwin {

// The status of an own-process service and the handle of its control handler.
class ServiceStatus {
public:
    ServiceStatus(DWORD initialState, DWORD controlsAccepted) noexcept
    {
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = initialState;
        status_.dwControlsAccepted = controlsAccepted;
    }
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    // Registers the control handler of the service `name`; reports go through it from then on.
    // False (GetLastError tells why) when the manager refuses.
    [[nodiscard]] bool RegisterHandler(const wchar_t* name, LPHANDLER_FUNCTION handler) noexcept
    {
        handle_ = ::RegisterServiceCtrlHandlerW(name, handler);
        return handle_ != nullptr;
    }

    DWORD State() const noexcept { return status_.dwCurrentState; }
    DWORD ControlsAccepted() const noexcept { return status_.dwControlsAccepted; }
    SERVICE_STATUS& Record() noexcept { return status_; }

    // Sets the state and reports the whole record once the handler is registered. The report's
    // result is not examined: a service has nobody to tell that the manager did not listen.
    void Report(DWORD state) noexcept
    {
        status_.dwCurrentState = state;
        if (handle_ != nullptr) {
            ::SetServiceStatus(handle_, &status_);
        }
    }
    // The same with the exit code the record carries from now on.
    void Report(DWORD state, DWORD win32ExitCode) noexcept
    {
        status_.dwWin32ExitCode = win32ExitCode;
        Report(state);
    }

private:
    SERVICE_STATUS status_{};
    SERVICE_STATUS_HANDLE handle_ = nullptr;
};

// Hands the calling thread to the service control manager for the one service of this process;
// serviceMain then runs on the manager's thread. False (GetLastError tells why) when the
// dispatcher cannot start, e.g. in a console session; otherwise returns once the service stopped.
[[nodiscard]] inline bool RunServiceDispatcher(const wchar_t* name,
                                               LPSERVICE_MAIN_FUNCTIONW serviceMain) noexcept
{
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<wchar_t*>(name), serviceMain},
        {nullptr, nullptr},
    };
    return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

// The dispatcher's callbacks carry no context: they find the process's one service object through
// Locate (null: none, and the call is dropped) and hand it the call. Service provides
// ServiceMain(DWORD, wchar_t**), run on the manager's thread, and Control(DWORD), called for each
// control request.
template <typename Service, Service* (*Locate)()>
struct ServiceCallbacks {
    // Runs the dispatcher for the service `name` (see RunServiceDispatcher).
    [[nodiscard]] static bool Dispatch(const wchar_t* name) noexcept
    {
        return RunServiceDispatcher(name, &Main);
    }
    static void WINAPI Main(DWORD argc, wchar_t** argv)
    {
        if (Service* service = Locate()) {
            service->ServiceMain(argc, argv);
        }
    }
    static void WINAPI Control(DWORD control)
    {
        if (Service* service = Locate()) {
            service->Control(control);
        }
    }
};

// A Win32 error code, ERROR_SUCCESS when the step worked.
using ServiceError = DWORD;

[[nodiscard]] inline ServiceError OpenServiceManager(DWORD access, UniqueServiceHandle& manager) noexcept
{
    manager.reset(::OpenSCManagerW(nullptr, nullptr, access));
    return manager ? ERROR_SUCCESS : ::GetLastError();
}

[[nodiscard]] inline ServiceError OpenServiceEntry(SC_HANDLE manager, const wchar_t* name, DWORD access,
                                                   UniqueServiceHandle& service) noexcept
{
    service.reset(::OpenServiceW(manager, name, access));
    return service ? ERROR_SUCCESS : ::GetLastError();
}

// What a new registration looks like; the program is always the running executable.
struct ServiceDefinition {
    const wchar_t* name;
    const wchar_t* displayName;
    DWORD access;                 // rights asked for on the created service's handle
    DWORD type;                   // SERVICE_WIN32_OWN_PROCESS, possibly | SERVICE_INTERACTIVE_PROCESS
    DWORD startType;              // SERVICE_AUTO_START, SERVICE_DEMAND_START, ...
    const wchar_t* dependencies;  // double-zero-terminated list, or null
    const wchar_t* password;      // null: the local system account needs none
};

// The step of an installation that failed, with its Win32 error.
struct ServiceInstallResult {
    enum class Step { kDone, kModulePath, kOpenManager, kCreate };
    Step step = Step::kDone;
    ServiceError error = ERROR_SUCCESS;
    explicit operator bool() const noexcept { return step == Step::kDone; }
};

// Registers the running executable under the local system account. Its path is enclosed in
// double quotes, so a path with spaces can never be read as a shorter program plus arguments.
[[nodiscard]] inline ServiceInstallResult InstallRunningProgram(const ServiceDefinition& definition,
                                                                DWORD managerAccess)
{
    using Step = ServiceInstallResult::Step;
    const std::wstring path = ModulePath();
    if (path.empty()) {
        return {Step::kModulePath, ::GetLastError()};
    }
    const std::wstring command = L"\"" + path + L"\"";
    UniqueServiceHandle manager;
    if (const ServiceError error = OpenServiceManager(managerAccess, manager); error != ERROR_SUCCESS) {
        return {Step::kOpenManager, error};
    }
    const UniqueServiceHandle service(
        ::CreateServiceW(manager.get(), definition.name, definition.displayName, definition.access,
                         definition.type, definition.startType, SERVICE_ERROR_NORMAL, command.c_str(),
                         nullptr, nullptr, definition.dependencies, nullptr, definition.password));
    if (!service) {
        return {Step::kCreate, ::GetLastError()};
    }
    return {};
}

// Sends the stop control. ERROR_SUCCESS when the service accepted it; `status` holds what the
// service last reported either way.
[[nodiscard]] inline ServiceError RequestServiceStop(SC_HANDLE service, SERVICE_STATUS& status) noexcept
{
    return ::ControlService(service, SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS : ::GetLastError();
}

// Polls `query` (a callable filling a SERVICE_STATUS, returning ERROR_SUCCESS or the error of the
// query) every pollMs while it reports stop-pending, for at most timeoutMs. ERROR_SUCCESS once the
// service is in another state, ERROR_SERVICE_REQUEST_TIMEOUT when it is still stop-pending at the
// deadline, or the error of a failed query.
template <typename Query>
ServiceError WaitWhileStopPendingFor(Query&& query, DWORD pollMs, DWORD timeoutMs)
{
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        SERVICE_STATUS status{};
        if (const ServiceError error = query(status); error != ERROR_SUCCESS) {
            return error;
        }
        if (status.dwCurrentState != SERVICE_STOP_PENDING) {
            return ERROR_SUCCESS;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pollMs, deadline - now)));
    }
}

// Waits, polling every pollMs for at most timeoutMs, while the service reports stop-pending; the
// result as for WaitWhileStopPendingFor.
inline ServiceError WaitWhileStopPending(SC_HANDLE service, DWORD pollMs, DWORD timeoutMs) noexcept
{
    return WaitWhileStopPendingFor(
        [service](SERVICE_STATUS& status) -> ServiceError {
            return ::QueryServiceStatus(service, &status) ? ERROR_SUCCESS : ::GetLastError();
        },
        pollMs, timeoutMs);
}

// Marks the service for deletion (it goes once its last handle closes and it has stopped).
[[nodiscard]] inline ServiceError DeleteServiceEntry(SC_HANDLE service) noexcept
{
    return ::DeleteService(service) ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace kzwin
