// Process entry of the file-restore service.
#include <windows.h>

#include "CKZFileRestoreSrv.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    // Set before the service is constructed, so its constructor and WinMain already find the
    // module instance.
    restore::g_ModuleInstance = instance;
    int exitCode;
    {
        restore::CKZFileRestoreSrv service;
        exitCode = service.WinMain(::GetCommandLineW());
    }
    return exitCode;
}
