// The registration verbs of the service's command line: registry script, service entry, start
// type and description.
#include "CKZFileRestoreSrv.h"

#include <vector>

#include "KZCommon.h"
#include "ServiceCommandLine.h"
#include "win/UniqueResource.h"

namespace restore {

// True means no verb was given and the program should go on to start. A verb gives false even when
// one of its registration steps failed, since those steps report nothing back.
bool CKZFileRestoreSrv::ParseCommandLine(const wchar_t* commandLine)
{
    ServiceCommand command = ParseServiceCommand(SkipProgramName(commandLine));
    switch (command.Verb) {
        case ServiceVerb::None:
            return true;
        case ServiceVerb::RegServer:
            RegisterServer(false, false);
            break;
        case ServiceVerb::RegServerPerUser:
            RegisterServer(true, false);
            break;
        case ServiceVerb::UnregServer:
            UnregisterServer(false);
            break;
        case ServiceVerb::UnregServerPerUser:
            UnregisterServer(true);
            break;
        case ServiceVerb::Service:
            RegisterServer(false, true);
            break;
    }
    // Comes after the switch so that a service entry just made by Install exists when it is opened
    // by name.
    if (command.AlsoService) {
        SetAutomaticStartAndDescription();
    }
    return false;
}

void CKZFileRestoreSrv::RegisterServer(bool perUser, bool asService)
{
    (void)Uninstall();
    // If the script cannot be applied, neither the LocalService value nor a new service entry is
    // made; the earlier entry has already been given up for removal by then.
    if (FAILED(UpdateRegistryFromResource(true, perUser))) {
        return;
    }
    if (asService) {
        if (SUCCEEDED(SetLocalServiceValue(true, perUser))) {
            (void)Install();
        }
    } else {
        (void)SetLocalServiceValue(false, perUser);
    }
}

// No step depends on the result of the one before, so a half-finished registration can still be
// taken away.
void CKZFileRestoreSrv::UnregisterServer(bool perUser)
{
    (void)Uninstall();
    (void)SetLocalServiceValue(false, perUser);
    (void)UpdateRegistryFromResource(false, perUser);
}

void CKZFileRestoreSrv::SetAutomaticStartAndDescription()
{
    kzwin::UniqueServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Without a manager handle this stays null, so the one test below covers both failures.
    kzwin::UniqueServiceHandle service(
        scm ? ::OpenServiceW(scm.get(), serviceName_.c_str(), SERVICE_ALL_ACCESS) : nullptr);
    if (!service) {
        return;
    }
    ::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The buffer starts zeroed, so it holds a valid empty text if nothing is loaded into it.
    std::vector<wchar_t> text(4096);
    KZ::LoadStringW(g_ModuleInstance, kServiceDescriptionResource, text.data(), 4096);
    SERVICE_DESCRIPTIONW description{text.data()};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
}

}  // namespace restore
