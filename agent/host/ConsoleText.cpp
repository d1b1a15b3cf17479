/*
 * Opens the console's own output buffer afresh for each call, writes the text in one piece and
 * closes it again; a failure is not reported to the caller.
 */
#include "ConsoleText.h"

#include <windows.h>

#include "win/UniqueResource.h"

namespace agent {

void WriteToConsole(const std::wstring& text)
{
    kzwin::UniqueFile console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                          nullptr));
    if (!console) {
        return;
    }
    DWORD written = 0;
    WriteConsoleW(console.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace agent
