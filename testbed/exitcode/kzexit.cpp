// kzexit PROGRAM [ARGS...]: runs a program with this process's standard handles and
// prints its full 32-bit exit code as the last line: "KZEXIT 0x%08lX".
// A Linux parent of Wine sees only the low 8 bits of an exit code.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "win/UniqueResource.h"

namespace {

// The command line after our own program name, exactly as it was written.
const wchar_t* SkipFirstArgument(const wchar_t* line)
{
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"') {
            quoted = !quoted;
        } else if (!quoted && (*line == L' ' || *line == L'\t')) {
            break;
        }
    }
    while (*line == L' ' || *line == L'\t') {
        ++line;
    }
    return line;
}

}  // namespace

int wmain()
{
    std::wstring command = SkipFirstArgument(GetCommandLineW());
    if (command.empty()) {
        std::fprintf(stderr, "usage: kzexit PROGRAM [ARGS...]\n");
        return 2;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "kzexit: cannot start program (error %lu)\n", GetLastError());
        return 2;
    }
    const kzwin::UniqueHandle process(pi.hProcess);
    const kzwin::UniqueHandle thread(pi.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    std::printf("\nKZEXIT 0x%08lX\n", static_cast<unsigned long>(code));
    std::fflush(stdout);
    return 0;
}
