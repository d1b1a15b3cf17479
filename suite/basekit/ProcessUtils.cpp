/*
 * Ends processes by image name and starts programs on the interactive desktop session from a
 * service. The two operations are independent and share no state. Both work with the rights the
 * calling process already has; the launch falls back to an ordinary start when its token cannot be
 * moved to another session.
 */
#include <windows.h>

#include <tlhelp32.h>
#include <wtsapi32.h>

#include "Basekit.h"
#include "win/NoCase.h"
#include "win/UniqueResource.h"

bool ProcessUtils::TerminateProcessAsSystem(const wchar_t* imageName)
{
    if (imageName == nullptr || *imageName == L'\0') {
        return false;
    }
    kzwin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure size is filled in beforehand.
    entry.dwSize = sizeof entry;
    bool matched = false;
    bool allEnded = true;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        // szExeFile holds a file name without its folder, so imageName has to be given the same
        // way. Skipping our own ID lets a program end other instances of itself.
        if (entry.th32ProcessID == self || !kzwin::EqualsNoCase(entry.szExeFile, imageName)) {
            continue;
        }
        matched = true;
        kzwin::UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
        // TerminateProcess only starts the termination, so a process may still exist for a moment
        // after this succeeds.
        if (!process || !TerminateProcess(process.get(), 0)) {
            allEnded = false;
        }
    }
    // Two matches of which one is refused give false, although the other was ended; no match gives
    // false too.
    return matched && allEnded;
}

// commandLine must be writable memory, not a literal: the Unicode process creation functions may
// modify it in place.
bool ProcessUtils::LaunchApplicationAsLocalSystem(const wchar_t* applicationName, wchar_t* commandLine,
                                                  WORD showMode, const wchar_t* desktop)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<wchar_t*>(desktop);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = showMode;
    PROCESS_INFORMATION info{};

    // A service runs in session 0; the program belongs on the interactive session, with the
    // service's own (local system) token moved there.
    kzwin::UniqueHandle own;
    kzwin::UniqueHandle primary;
    bool started = false;
    // The session is changed on a duplicate, so the service's own token stays as it is.
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, own.put()) &&
        DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                         primary.put())) {
        DWORD session = WTSGetActiveConsoleSessionId();
        // This value means that no session is currently attached to the console. Setting
        // TokenSessionId needs the "act as part of the operating system" privilege, which local
        // system holds.
        if (session != 0xFFFFFFFF &&
            SetTokenInformation(primary.get(), TokenSessionId, &session, sizeof session)) {
            started =
                CreateProcessAsUserW(primary.get(), applicationName, commandLine, nullptr, nullptr, FALSE,
                                     CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info) != FALSE;
        }
    }
    // Also reached when CreateProcessAsUserW itself failed, so a wrong program path is tried
    // twice, and the last error is then that of the second attempt.
    if (!started) {
        // Not a service (or no right to move the token): start it in our own session.
        started = CreateProcessW(applicationName, commandLine, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                 nullptr, nullptr, &startup, &info) != FALSE;
    }
    if (started) {
        // Nothing here waits for the program: its handles are not needed.
        kzwin::UniqueHandle thread(info.hThread);
        kzwin::UniqueHandle process(info.hProcess);
    }
    return started;
}
