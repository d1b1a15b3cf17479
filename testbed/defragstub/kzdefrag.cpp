// Test stand-in for the system defragmenter: accepts exactly one "X:" argument naming an
// existing fixed volume, records the run in %TEMP%\kzdefrag.log, and exits 0 (1 otherwise).
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2 || wcslen(argv[1]) != 2 || argv[1][1] != L':') {
        fwprintf(stderr, L"usage: defrag X:\n");
        return 1;
    }
    wchar_t root[4] = {argv[1][0], L':', L'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_FIXED) {
        fwprintf(stderr, L"defrag: %ls is not a fixed volume\n", argv[1]);
        return 1;
    }
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n > 0 && n < MAX_PATH - 16) {
        wcscat(temp, L"kzdefrag.log");
        if (FILE* f = _wfopen(temp, L"a")) {
            fwprintf(f, L"%ls\n", argv[1]);
            fclose(f);
        }
    }
    Sleep(500);  // a run takes a while; the agent must not wait for it
    return 0;
}
