#include "AgentCore.h"

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

#include "AgentContext.h"
#include "AgentOptions.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Connection.h"
#include "Machinetag.h"
#include "win/ModulePath.h"

namespace agent {

namespace {

template <std::size_t N>
void CopyInto(wchar_t (&target)[N], const std::wstring& text)
{
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::wmemcpy(target, text.data(), n);
    target[n] = L'\0';
}

// The executable's folder becomes the current directory: Network.ini and Viewhost.exe are
// looked up relative to it.
void MoveToExecutableFolder()
{
    const std::wstring folder = kzwin::ModuleFolder();
    if (folder.empty()) {
        std::fputs("Failed to change current working directory!\n", stderr);
        EventLogger::WriteInfoLogEvent(L"Could not set working directory!");
        return;
    }
    SetCurrentDirectoryW(folder.c_str());
}

// Takes ConnectionLock, sets ShutdownRequested and returns the thread to wait for (or null).
HANDLE RequestShutdown()
{
    CScopedLock lock(g_AgentContext.ConnectionLock);
    g_AgentContext.ShutdownRequested = true;
    return g_AgentContext.ConnectionThreadHandle.get();
}

}  // namespace

AgentCore::AgentCore()
{
    wchar_t identifier[256] = {};
    GetMacIDW(identifier, 256);
    CopyInto(g_AgentContext.MachineName, MachineNameFromIdentifier(identifier));
    std::fprintf(stderr, "Machine Id: %s\n", AnsiFromWide(g_AgentContext.MachineName).c_str());

    DWORD size = 256;
    if (!GetComputerNameW(g_AgentContext.ComputerName, &size)) {
        g_AgentContext.ComputerName[0] = L'\0';
    }
    g_AgentContext.LastReadTime = static_cast<std::int64_t>(std::time(nullptr));
    MoveToExecutableFolder();
    RegistryUtils::EnableSoftwareSecureAttentionSequence();
}

AgentCore::~AgentCore()
{
    CallShutdownRemoteDesktop();
    Stop();
}

void AgentCore::Start()
{
    CScopedLock lock(g_AgentContext.ConnectionLock);
    g_AgentContext.ConnectionThreadHandle.reset(
        CreateThread(nullptr, 0, &ConnectionThread, nullptr, 0, nullptr));
}

void AgentCore::Stop()
{
    // The handle stays open until the process ends, so concurrent callers all wait on a valid one.
    HANDLE thread = RequestShutdown();
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
    }
}

}  // namespace agent
