/*
 * Turns the outcome of the kzwin service helpers into event log entries and a Win32 code.
 * Installing is one helper call whose final step selects the message; uninstalling is a chain of
 * connect, open, stop, wait and delete. A failure to connect, open or delete ends that chain,
 * while a refused stop request is only logged as a warning.
 */
#include "ServiceInstaller.h"

#include "Basekit.h"
#include "win/Service.h"

namespace agent {

namespace {

// A failed step always reports a failure, even where the system left no error code.
DWORD FailureCode(DWORD error)
{
    // Callers compare the result with ERROR_SUCCESS, so a 0 from a failed step would read as
    // success: 5 stays 5, but 0 becomes ERROR_GEN_FAILURE (31).
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

}  // namespace

DWORD ServiceInstaller::InstallService(const wchar_t* name, const wchar_t* displayName, DWORD startType,
                                       const wchar_t* dependencies, const wchar_t* /*account*/,
                                       const wchar_t* password)
{
    using Step = kzwin::ServiceInstallResult::Step;
    const kzwin::ServiceDefinition definition{name,
                                              displayName,
                                              SERVICE_QUERY_STATUS,
                                              SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                              startType,
                                              dependencies,
                                              password};
    const kzwin::ServiceInstallResult result =
        kzwin::InstallRunningProgram(definition, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    switch (result.step) {
        case Step::kDone:
            EventLogger::WriteInfoLogEvent(L"ServiceInstaller::InstallService->Installed service");
            return ERROR_SUCCESS;
        case Step::kModulePath:
            EventLogger::WriteErrorLogEvent(
                L"ServiceInstaller::InstallService->Could not get module file name");
            return FailureCode(result.error);
        case Step::kOpenManager:
            EventLogger::WriteErrorLogEvent(
                L"ServiceInstaller::InstallService->Could not open the service manager");
            return FailureCode(result.error);
        case Step::kCreate:
            EventLogger::WriteErrorLogEvent(L"ServiceInstaller::InstallService->Could not create service");
            return FailureCode(result.error);
    }
    return FailureCode(result.error);
}

DWORD ServiceInstaller::UninstallService(const wchar_t* name)
{
    // Declared before the service handle, so it is destroyed after it and the manager connection
    // outlasts the entry opened through it.
    kzwin::UniqueServiceHandle manager;
    if (const kzwin::ServiceError error = kzwin::OpenServiceManager(SC_MANAGER_CONNECT, manager);
        error != ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not connect to service manager");
        return FailureCode(error);
    }
    kzwin::UniqueServiceHandle service;
    // The rights cover the later calls on this handle: SERVICE_STOP for the stop request,
    // SERVICE_QUERY_STATUS for the wait, DELETE for removing the entry.
    if (const kzwin::ServiceError error = kzwin::OpenServiceEntry(
            manager.get(), name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, service);
        error != ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not open the SCM service entry");
        return FailureCode(error);
    }
    SERVICE_STATUS status{};
    if (kzwin::RequestServiceStop(service.get(), status) == ERROR_SUCCESS) {
        EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Stopping Service");
        // Deletion follows even if the service has not stopped by the end of the wait. Windows
        // then marks the entry for deletion and removes it once the service has stopped and its
        // open handles are closed.
        kzwin::WaitWhileStopPending(service.get(), 1000, 30000);
    } else {
        // A service that is already stopped also ends up here, because Windows refuses it the stop
        // control. It can still be deleted, so there is no return.
        EventLogger::WriteWarningLogEvent(
            L"ServiceInstaller::UninstallService->Could not request service stop, was the service running?");
    }
    if (const kzwin::ServiceError error = kzwin::DeleteServiceEntry(service.get()); error != ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not delete service entry from the SCM");
        return FailureCode(error);
    }
    EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Service uninstalled");
    return ERROR_SUCCESS;
}

}  // namespace agent
