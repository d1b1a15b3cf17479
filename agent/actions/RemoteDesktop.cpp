// The client object lives in g_AgentContext.RemoteDesktopClient and is only touched with
// ConnectionLock held: handlers hold it already, the signal and teardown paths take it.
#include "RemoteDesktop.h"

#include <windows.h>

#include <cwchar>

#include "AgentContext.h"
#include "Basekit.h"
#include "Connection.h"
#include "Deskweaver.h"
#include "PacketDispatcher.h"
#include "ViewerCommand.h"

namespace agent {

namespace {

const wchar_t kViewerImage[] = L"Viewhost.exe";
const wchar_t kStartSignal[] = L"Global\\StartRdService";
const wchar_t kStopSignal[] = L"Global\\StopRdService";
const wchar_t kClientHost[] = L"127.0.0.1";
constexpr WORD kShowMode = 4;

AgentContext& Ctx()
{
    return g_AgentContext;
}

// Clears the shared pointer before stopping and deleting, so the context never points to a client
// being torn down. Without a client it does nothing. The caller holds ConnectionLock.
void StopClient()
{
    if (Deskweaver* client = Ctx().RemoteDesktopClient) {
        Ctx().RemoteDesktopClient = nullptr;
        client->Stop();
        delete client;
    }
}

// Reads ConnectionId at the moment of the call, so a notice about an old session must go out
// before the new id is stored.
void SendStopNotice(bool withUserId)
{
    Packet notice;
    notice.SetInt64(L"PacketType", ToValue(PacketType::STOP_REMOTE_DESKTOP_SERVER));
    notice.SetString(L"ConnectionID", Ctx().ConnectionId);
    if (withUserId) notice.SetString(L"UserID", Ctx().UserId);
    (void)SendPacket(notice);  // best effort
}

// Prepares a session without creating the client: it records the port and ids, launches the helper
// and replies. The client is created in OnRemoteDesktopSignal, from the port recorded here.
void HandleStartServer(std::int64_t, const Packet& received)
{
    AgentContext& ctx = Ctx();
    // Ends a helper left from an earlier session before a new one is launched below.
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    ctx.RemotePort = received.GetInt64(L"RemotePort");
    (void)received.GetString(L"UserID", ctx.UserId);  // absent: empty
    // This block must stay ahead of the read of ConnectionID below; otherwise the notice would
    // name the new session as stopped.
    if (ctx.RemoteDesktopClient) {
        EventLogger::WriteInfoLogEvent(L"Stopping pre-existing VNC services\n");
        // Still the earlier session's ConnectionID, already the new UserID.
        SendStopNotice(true);
        StopClient();
    }
    (void)received.GetString(L"ConnectionID", ctx.ConnectionId);  // absent: empty
    std::wstring userName;
    (void)received.GetString(L"UserName", userName);  // absent: empty

    std::wstring commandLine;
    bool launch = FormatViewerCommandLine(userName, commandLine);
    // A line of 259 characters still fits with its terminator; from 260 on the buffer is left
    // empty. A name refused for a blank is still stored here, though it is not launched.
    if (commandLine.size() < kViewerCommandLineCapacity) {
        wcsncpy(ctx.ViewerCommandLine, commandLine.c_str(), kViewerCommandLineCapacity - 1);
        ctx.ViewerCommandLine[commandLine.size()] = L'\0';
    } else {
        ctx.ViewerCommandLine[0] = L'\0';
    }
    if (launch)
        ProcessUtils::LaunchApplicationAsLocalSystem(nullptr, ctx.ViewerCommandLine, kShowMode,
                                                     L"winsta0\\default");

    // The reply goes out whether or not the helper was launched, and echoes the ids and port just
    // recorded.
    Packet reply;
    reply.SetInt64(L"PacketType", ToValue(PacketType::START_REMOTE_DESKTOP_SERVER));
    reply.SetString(L"MachineName", ctx.MachineName);
    reply.SetString(L"ConnectionID", ctx.ConnectionId);
    reply.SetString(L"UserID", ctx.UserId);
    reply.SetInt64(L"RemotePort", ctx.RemotePort);
    (void)SendPacket(reply);  // best effort
}

// Sends no notice, unlike the signal and teardown paths, since the server itself requested the
// stop.
void HandleStopServer(std::int64_t, const Packet&)
{
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    StopClient();
}

// Installs the teardown function during static initialization; the comma expression makes the call
// yield the bool that the declaration needs.
const bool kShutdownInstalled [[maybe_unused]] = (SetShutdownRemoteDesktop(&ShutdownRemoteDesktop), true);

}  // namespace

KZ_REGISTER_PACKET_HANDLER(PacketType::START_REMOTE_DESKTOP_SERVER, HandleStartServer);
KZ_REGISTER_PACKET_HANDLER(PacketType::STOP_REMOTE_DESKTOP_SERVER, HandleStopServer);

void OnRemoteDesktopSignal(const std::wstring& signalName)
{
    CScopedLock lock(Ctx().ConnectionLock);
    if (signalName == kStopSignal) {
        // After HandleStopServer has removed the client, a late stop signal ends here and sends no
        // second notice.
        if (!Ctx().RemoteDesktopClient) return;
        StopClient();
        SendStopNotice(true);
    } else if (signalName == kStartSignal) {
        // A repeated start signal replaces the running client, and no stop notice is sent for the
        // old one.
        StopClient();
        // The client takes the low 32 bits of the port the server sent.
        auto* client =
            new Deskweaver(kClientHost, static_cast<uint32_t>(static_cast<uint64_t>(Ctx().RemotePort)));
        // Stored before Start, so that StopClient can find the client from then on.
        Ctx().RemoteDesktopClient = client;
        client->Start();
    }
}

// Without a client it returns before touching the helper or the server. With one, the notice
// leaves out UserID.
void ShutdownRemoteDesktop()
{
    CScopedLock lock(Ctx().ConnectionLock);
    if (!Ctx().RemoteDesktopClient) return;
    StopClient();
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    SendStopNotice(false);
}

}  // namespace agent
