// kzsvcctl: asks the service control manager about one service and sends it controls, printing
// machine-readable lines for the system tests.
//   kzsvcctl query <name>                       configuration and status
//   kzsvcctl control <name> stop|pause|continue  one control; prints its time in ms
//   kzsvcctl start <name>
//   kzsvcctl wait <name> <state> <timeout ms>   until the state is reached
//   kzsvcctl startstop <name>                   start, stop as soon as it runs, wait for stopped
// Exit code 0 on success, 2 when the service does not exist, 1 on any other failure.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "win/UniqueResource.h"

namespace {

using ServiceHandle = kzwin::UniqueServiceHandle;

// Fills status from the service manager. On false the reason is left in GetLastError: Query prints
// it through Fail, while WaitState takes it as "not there yet" and polls again.
bool Status(SC_HANDLE service, SERVICE_STATUS_PROCESS& status)
{
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) != FALSE;
}

// Reads the last error while it builds the line, so call it straight after the failing call,
// before anything else can overwrite that value. It returns 1 so that callers can pass its result
// on as the exit code.
int Fail(const char* what)
{
    std::printf("ERROR %s %lu\n", what, GetLastError());
    return 1;
}

// Prints one "KEY value" line per fact. The status is fetched first, so a service that can't be
// queried prints just the error line.
int Query(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status{};
    if (!Status(service, status)) {
        return Fail("QueryServiceStatusEx");
    }
    DWORD needed = 0;
    // Sized with no buffer, this call is expected to fail; it is made for the byte count it leaves
    // in needed.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    // The strings config points to lie inside this same buffer, so it has to live until the last
    // of them is printed. The spare 16 bytes keep it non-empty even if needed stayed 0.
    std::vector<BYTE> buffer(needed + 16);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
        return Fail("QueryServiceConfigW");
    }
    std::printf("STATE %lu\nPID %lu\nCONTROLS %lu\nWIN32EXIT %lu\nTYPE %lu\nSTART %lu\nERRORCONTROL %lu\n",
                status.dwCurrentState, status.dwProcessId, status.dwControlsAccepted, status.dwWin32ExitCode,
                config->dwServiceType, config->dwStartType, config->dwErrorControl);
    std::printf("PATH %ls\nACCOUNT %ls\nDISPLAY %ls\n", config->lpBinaryPathName,
                config->lpServiceStartName ? config->lpServiceStartName : L"",
                config->lpDisplayName ? config->lpDisplayName : L"");
    // Dependencies: a double-zero-terminated list, printed comma-separated.
    std::wstring dependencies;
    // Each step skips one name and its terminator. For "A\0B\0\0" the first step moves 2
    // characters to B, the next lands on the closing zero and ends the loop, giving "A,B". A null
    // or empty list prints an empty value.
    for (const wchar_t* d = config->lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
        dependencies += (dependencies.empty() ? L"" : L",") + std::wstring(d);
    }
    std::printf("DEPENDENCIES %ls\n", dependencies.c_str());
    needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> described(needed + 16);
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data());
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, described.data(),
                             static_cast<DWORD>(described.size()), &needed) &&
        description->lpDescription != nullptr) {
        std::printf("DESCRIPTION %ls\n", description->lpDescription);
    } else {
        // A missing description is no error: the line is still printed, so the output keeps the
        // same set of keys.
        std::printf("DESCRIPTION \n");
    }
    return 0;
}

// The state is tested before the clock, so a timeout of 0 still looks once. As the sleep comes
// after the clock test, the wait can overrun timeoutMs by about one pollMs.
bool WaitState(SC_HANDLE service, DWORD state, DWORD timeoutMs, DWORD pollMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        if (Status(service, status) && status.dwCurrentState == state) {
            return true;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, that is 32 ms.
        if (GetTickCount() - start >= timeoutMs) {
            return false;
        }
        Sleep(pollMs);
    }
}

int Control(SC_HANDLE service, const std::wstring& what)
{
    // 0 marks an unknown word; the three control codes used here are all nonzero.
    DWORD code = what == L"stop"       ? SERVICE_CONTROL_STOP
                 : what == L"pause"    ? SERVICE_CONTROL_PAUSE
                 : what == L"continue" ? SERVICE_CONTROL_CONTINUE
                                       : 0;
    if (code == 0) {
        std::printf("ERROR unknown control\n");
        return 1;
    }
    SERVICE_STATUS status{};
    DWORD start = GetTickCount();
    if (!ControlService(service, code, &status)) {
        return Fail("ControlService");
    }
    // The time covers the ControlService call alone, and the state is the one it returned, which
    // may still be a pending one. Use the wait verb to see the final state.
    std::printf("ELAPSED %lu\nSTATE %lu\n", GetTickCount() - start, status.dwCurrentState);
    return 0;
}

int StartStop(SC_HANDLE service)
{
    if (!StartServiceW(service, 0, nullptr)) {
        return Fail("StartServiceW");
    }
    // Stop as soon as the service accepts it: before its worker has had time to build the agent.
    if (!WaitState(service, SERVICE_RUNNING, 30000, 1)) {
        return Fail("not running");
    }
    // The clock starts once the service runs, so start-up time is left out. CONTROL is the part of
    // ELAPSED spent inside ControlService.
    DWORD start = GetTickCount();
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        return Fail("ControlService");
    }
    DWORD controlMs = GetTickCount() - start;
    // With a 10 ms poll, ELAPSED is only about that exact. A timeout still prints its line, with
    // STOPPED 0, and gives exit code 1.
    bool stopped = WaitState(service, SERVICE_STOPPED, 30000, 10);
    std::printf("CONTROL %lu\nSTOPPED %lu\nELAPSED %lu\n", controlMs, stopped ? 1ul : 0ul,
                GetTickCount() - start);
    return stopped ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        std::printf("usage: kzsvcctl query|control|start|wait|startstop <name> ...\n");
        return 1;
    }
    std::wstring verb = argv[1];
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) {
        return Fail("OpenSCManagerW");
    }
    // All rights that any verb needs are asked for at once, so even query fails for a caller who
    // may not start or stop the service.
    ServiceHandle service(OpenServiceW(
        manager.get(), argv[2],
        SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE));
    if (service.get() == nullptr) {
        // Saved before printf, which could change it. MISSING is printed for any failed open; only
        // a service that does not exist gives exit code 2.
        DWORD error = GetLastError();
        std::printf("MISSING %lu\n", error);
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? 2 : 1;
    }
    // Stays 1 when no branch matches, which includes a known verb with too few arguments.
    int rc = 1;
    if (verb == L"query") {
        rc = Query(service.get());
    } else if (verb == L"control" && argc >= 4) {
        rc = Control(service.get(), argv[3]);
    } else if (verb == L"start") {
        rc = StartServiceW(service.get(), 0, nullptr) ? 0 : Fail("StartServiceW");
    } else if (verb == L"wait" && argc >= 5) {
        // The state is given as its number, for example 4 for SERVICE_RUNNING. Text that is no
        // number becomes 0, which is no service state, so the wait runs to its timeout.
        bool reached = WaitState(service.get(), static_cast<DWORD>(_wtoi(argv[3])),
                                 static_cast<DWORD>(_wtoi(argv[4])), 50);
        std::printf("REACHED %d\n", reached ? 1 : 0);
        rc = reached ? 0 : 1;
    } else if (verb == L"startstop") {
        rc = StartStop(service.get());
    } else {
        std::printf("ERROR bad arguments\n");
    }
    std::fflush(stdout);
    return rc;
}
