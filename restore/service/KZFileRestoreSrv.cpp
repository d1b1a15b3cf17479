// Process entry of the file-restore service.
#include <windows.h>

#include "CKZFileRestoreSrv.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    kzrestore::g_ModuleInstance = instance;
    int exitCode;
    {
        kzrestore::CKZFileRestoreSrv service;
        exitCode = service.WinMain(::GetCommandLineW());
    }
    return exitCode;
}
