#pragma once
// Creates and deletes the agent's service registration (/install, /remove). Failures are logged
// and returned as the Win32 error of the failing step (ERROR_SUCCESS when it worked); the caller
// prints its own console message.
#include <windows.h>

namespace agent {

class ServiceInstaller {
public:
    // Registers the running executable (its path in double quotes) as an interactive own-process
    // service of the local system account. account is not used: the interactive type requires
    // local system.
    [[nodiscard]] static DWORD InstallService(const wchar_t* name, const wchar_t* displayName,
                                              DWORD startType, const wchar_t* dependencies,
                                              const wchar_t* account, const wchar_t* password);

    // Asks the service to stop, waits while it is stop-pending, then deletes it.
    [[nodiscard]] static DWORD UninstallService(const wchar_t* name);
};

}  // namespace agent
