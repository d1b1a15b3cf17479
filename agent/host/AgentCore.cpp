#include "AgentCore.h"

#include <winsock2.h>  // before anything that brings in windows.h

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>

#include "AgentIdentity.h"
#include "AgentIdentityTasks.h"
#include "AgentOptions.h"
#include "AgentProcess.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "ClientIdentity.h"
#include "Machinetag.h"
#include "win/ModulePath.h"

namespace agent {

namespace {

// N comes from the array itself. Longer text is cut: a target of 256 takes at most 255 characters
// plus the terminator.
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

}  // namespace

AgentCore::AgentCore(AgentProcess& process) : process_(process)
{
    AgentProcess::HostState& host = process_.Host;
    wchar_t identifier[256] = {};
    GetMacIDW(identifier, 256);
    {
        // AgentProcess::MachineName reads this buffer under the same lock, so no reader sees a
        // half-written name.
        CScopedLock lock(process_.ConnectionLock());
        CopyInto(host.MachineName, MachineNameFromIdentifier(identifier));
    }
    std::fprintf(stderr, "Machine Id: %s\n", AnsiFromWide(host.MachineName).c_str());

    DWORD size = 256;
    if (!GetComputerNameW(host.ComputerName, &size)) {
        host.ComputerName[0] = L'\0';
    }
    process_.Connection().SetLastReadTime(static_cast<std::int64_t>(std::time(nullptr)));
    MoveToExecutableFolder();
    RegistryUtils::EnableSoftwareSecureAttentionSequence();
}

AgentCore::~AgentCore()
{
    // Comes before Stop, so the stop notice is sent before the connection pump is told to end.
    process_.RemoteDesktop().ShutdownRemoteDesktop();
    Stop();
}

void AgentCore::Start()
{
    // Made here when the install step could not (or the installer's uninstall removed it while
    // the program stayed); kept as it is otherwise.
    ClientIdentity identity(kIdentityContainer, ClientIdentity::KeySet::Machine);
    PrepareIdentity(process_.Host.ComputerName, identity);
    process_.Connection().UseClientCertificate(identity.Certificate());
    process_.Pump().Start();
}

void AgentCore::Stop()
{
    process_.Pump().Stop();
}

}  // namespace agent
