#include "ServiceInstaller.h"

#include "Basekit.h"
#include "win/Service.h"

namespace agent {

bool ServiceInstaller::InstallService(const wchar_t* name, const wchar_t* displayName, DWORD startType,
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
            return true;
        case Step::kModulePath:
            EventLogger::WriteErrorLogEvent(
                L"ServiceInstaller::InstallService->Could not get module file name");
            return false;
        case Step::kOpenManager:
            EventLogger::WriteErrorLogEvent(
                L"ServiceInstaller::InstallService->Could not open the service manager");
            return false;
        case Step::kCreate:
            EventLogger::WriteErrorLogEvent(L"ServiceInstaller::InstallService->Could not create service");
            return false;
    }
    return false;
}

bool ServiceInstaller::UninstallService(const wchar_t* name)
{
    kzwin::UniqueServiceHandle manager;
    if (kzwin::OpenServiceManager(SC_MANAGER_CONNECT, manager) != ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not connect to service manager");
        return false;
    }
    kzwin::UniqueServiceHandle service;
    if (kzwin::OpenServiceEntry(manager.get(), name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, service) !=
        ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not open the SCM service entry");
        return false;
    }
    SERVICE_STATUS status{};
    if (kzwin::RequestServiceStop(service.get(), status) == ERROR_SUCCESS) {
        EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Stopping Service");
        kzwin::WaitWhileStopPending(service.get(), 1000, 30000);
    } else {
        EventLogger::WriteWarningLogEvent(
            L"ServiceInstaller::UninstallService->Could not request service stop, was the service running?");
    }
    if (kzwin::DeleteServiceEntry(service.get()) != ERROR_SUCCESS) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not delete service entry from the SCM");
        return false;
    }
    EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Service uninstalled");
    return true;
}

}  // namespace agent
