#include "ServiceInstaller.h"

#include <string>

#include "Basekit.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

bool ServiceInstaller::InstallService(const wchar_t* name, const wchar_t* displayName, DWORD startType,
                                      const wchar_t* dependencies, const wchar_t* /*account*/,
                                      const wchar_t* password)
{
    const std::wstring path = kzwin::ModulePath();
    if (path.empty()) {
        EventLogger::WriteErrorLogEvent(L"ServiceInstaller::InstallService->Could not get module file name");
        return false;
    }
    // Quoted, so a path with spaces cannot be read as a shorter program plus arguments.
    std::wstring command = L"\"" + path + L"\"";

    kzwin::UniqueServiceHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::InstallService->Could not open the service manager");
        return false;
    }
    kzwin::UniqueServiceHandle service(CreateServiceW(manager.get(), name, displayName, SERVICE_QUERY_STATUS,
                                                      SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                                      startType, SERVICE_ERROR_NORMAL, command.c_str(),
                                                      nullptr, nullptr, dependencies, nullptr, password));
    if (!service) {
        EventLogger::WriteErrorLogEvent(L"ServiceInstaller::InstallService->Could not create service");
        return false;
    }
    EventLogger::WriteInfoLogEvent(L"ServiceInstaller::InstallService->Installed service");
    return true;
}

bool ServiceInstaller::UninstallService(const wchar_t* name)
{
    kzwin::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not connect to service manager");
        return false;
    }
    kzwin::UniqueServiceHandle service(
        OpenServiceW(manager.get(), name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not open the SCM service entry");
        return false;
    }
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Stopping Service");
        while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
            Sleep(1000);
        }
    } else {
        EventLogger::WriteWarningLogEvent(
            L"ServiceInstaller::UninstallService->Could not request service stop, was the service running?");
    }
    if (!DeleteService(service.get())) {
        EventLogger::WriteErrorLogEvent(
            L"ServiceInstaller::UninstallService->Could not delete service entry from the SCM");
        return false;
    }
    EventLogger::WriteInfoLogEvent(L"ServiceInstaller::UninstallService->Service uninstalled");
    return true;
}
