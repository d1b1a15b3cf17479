// kzidle [SECONDS]: prints "PID <process id>", sleeps (default 60 s) and exits 0. Tests copy it
// under other process names and need its Windows process id.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    long seconds = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : 60;
    std::printf("PID %lu\n", ::GetCurrentProcessId());
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}
