// The console forms of KZFileRestore, for scripts and support staff:
//   KZFileRestore.exe /list | /restore PATH... | /release PATH... | /hold [MINUTES]
#pragma once

#include <string>
#include <vector>

namespace restore::ui {

// Exit codes of the console forms.
enum ConsoleExit : int {
    kExitDone = 0,
    kExitItemsFailed = 1,  // some named files could not be restored or released
    kExitUsage = 2,        // unknown form, missing path, hold time out of range
    kExitNoService = 3,    // the service is not running, or this account may not reach it
    kExitNoAnswer = 4,     // the service did not answer, was busy, or answered outside the layout
    kExitNotHeld = 5,      // a named path is not held or is ambiguous; nothing was done
};

// True when the command line (without the program name) asks for a console form.
bool IsConsoleForm(const std::vector<std::wstring>& args);
int RunConsole(const std::vector<std::wstring>& args);

}  // namespace restore::ui
