// kzholder file PATH FLAG [SECONDS]    opens PATH for reading with no sharing at all
// kzholder event NAME FLAG [SECONDS]   creates the manual-reset event NAME with the default
//                                      security of this process (its owner is this account)
//
// Prints "HELD" once it holds the object, keeps it until the file FLAG exists (tests create it
// from the Linux side) or SECONDS pass (default 120), then lets go, prints "LET GO" and exits 0.
// Exit code 1: the object could not be taken (the error code is printed); 2: usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: kzholder file PATH FLAG [SECONDS] | event NAME FLAG [SECONDS]\n");
        return 2;
    }
    const std::wstring kind = argv[1];
    const wchar_t* name = argv[2];
    const wchar_t* flag = argv[3];
    const unsigned long seconds = argc == 5 ? std::wcstoul(argv[4], nullptr, 10) : 120;

    HANDLE held = nullptr;
    if (kind == L"file") {
        held = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            held = nullptr;
        }
    } else if (kind == L"event") {
        held = CreateEventW(nullptr, TRUE, FALSE, name);
    } else {
        std::fprintf(stderr, "unknown kind\n");
        return 2;
    }
    if (held == nullptr) {
        std::printf("ERROR %lu\n", GetLastError());
        return 1;
    }
    std::printf("HELD\n");
    std::fflush(stdout);

    const ULONGLONG deadline = GetTickCount64() + seconds * 1000ULL;
    while (GetFileAttributesW(flag) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) {
        Sleep(50);
    }
    CloseHandle(held);
    std::printf("LET GO\n");
    std::fflush(stdout);
    return 0;
}
