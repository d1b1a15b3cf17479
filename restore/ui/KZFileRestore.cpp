// KZFileRestore: lists, restores and releases the files the file-restore service holds.
// Without arguments it opens its window; "/list", "/restore", "/release" and "/hold" are the
// console forms (RestoreConsole.h).
#include "RestoreConsole.h"
#include "RestoreWindow.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    int argc = 0;
    kzwin::UniqueLocalMemory argvMemory(CommandLineToArgvW(GetCommandLineW(), &argc));
    const auto argv = static_cast<LPWSTR*>(argvMemory.get());
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    argvMemory.reset();
    if (restore::ui::IsConsoleForm(args)) {
        return restore::ui::RunConsole(args);
    }
    return restore::ui::RunWindow(instance, show);
}
