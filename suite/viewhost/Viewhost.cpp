// Remote-desktop helper: tells the agent it is ready, serves until it is told to stop (or its
// lifetime ends), then tells the agent it has ended.
#include <windows.h>

#include <cstdio>

#include "ViewhostArgs.h"
#include "win/UniqueResource.h"

namespace {

const wchar_t kStartSignal[] = L"Global\\StartRdService";
const wchar_t kStopSignal[] = L"Global\\StopRdService";
// Set by whoever wants this helper to end in order (a plain kill gives no stop signal).
const wchar_t kQuitEvent[] = L"Global\\KZViewhostQuit";

using UniqueEvent = kzwin::UniqueHandle;

bool Raise(const wchar_t* name)
{
    // Auto-reset, like the receiver's: one SetEvent is one signal.
    UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, name));
    return event.get() && SetEvent(event.get());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::wstring> args(argv + 1, argv + argc);
    ViewhostArgs options;
    std::wstring error;
    if (!ParseViewhostArgs(args, options, error)) {
        fwprintf(stderr, L"Viewhost: %ls\n", error.c_str());
        return 2;
    }
    UniqueEvent quit(CreateEventW(nullptr, TRUE, FALSE, kQuitEvent));
    if (!quit.get()) {
        fwprintf(stderr, L"Viewhost: cannot create its stop event (error %lu)\n", GetLastError());
        return 1;
    }
    // A stop request left over from an earlier run must not end this one.
    ResetEvent(quit.get());
    fwprintf(stderr, L"Viewhost: serving the desktop for user %ls\n", options.user.c_str());
    if (!Raise(kStartSignal)) fwprintf(stderr, L"Viewhost: cannot raise the start signal\n");

    DWORD wait = options.lifetimeSeconds ? options.lifetimeSeconds * 1000 : INFINITE;
    WaitForSingleObject(quit.get(), wait);

    fwprintf(stderr, L"Viewhost: session for user %ls ended\n", options.user.c_str());
    if (!Raise(kStopSignal)) fwprintf(stderr, L"Viewhost: cannot raise the stop signal\n");
    return 0;
}
