/*
 * Runs one remote-desktop session at a time and owns its client. A start request ends the earlier
 * session, records port and ids, launches the viewer helper and replies; the client is created
 * later, when the start signal arrives, and uses the recorded port. The stop request, the stop
 * signal and the teardown each release the client through client_, whose deleter stops it first.
 * The two session ids are references to strings kept elsewhere, so those must outlive this object.
 */
#include "RemoteDesktopControl.h"

#include <windows.h>

#include <cwchar>

#include "Basekit.h"
#include "Deskweaver.h"
#include "PacketType.h"

namespace agent {

namespace {

const wchar_t kViewerImage[] = L"Viewhost.exe";
const wchar_t kStartSignal[] = L"Global\\StartRdService";
const wchar_t kStopSignal[] = L"Global\\StopRdService";
const wchar_t kClientHost[] = L"127.0.0.1";
constexpr WORD kShowMode = 4;

}  // namespace

// unique_ptr calls its deleter only for a non-null pointer, so no null test is needed.
void RemoteDesktopControl::StopAndDelete::operator()(Deskweaver* client) const
{
    client->Stop();
    delete client;
}

RemoteDesktopControl::RemoteDesktopControl(AgentLink& link, std::wstring& connectionId, std::wstring& userId)
    : link_(link), connectionId_(connectionId), userId_(userId)
{
}

// Stops a client that is still there, but takes no lock and sends no notice; ShutdownRemoteDesktop
// does both and has to run earlier.
RemoteDesktopControl::~RemoteDesktopControl() = default;

void RemoteDesktopControl::StopClient()
{
    // reset empties client_ before the deleter runs, and on an empty pointer it does nothing.
    client_.reset();
}

void RemoteDesktopControl::SendStopNotice(bool withUserId)
{
    Packet notice;
    notice.SetInt64(L"PacketType", ToValue(PacketType::STOP_REMOTE_DESKTOP_SERVER));
    notice.SetString(L"ConnectionID", connectionId_);
    if (withUserId) notice.SetString(L"UserID", userId_);
    (void)link_.SendPacket(notice);  // best effort
}

void RemoteDesktopControl::HandleStartServer(const Packet& received)
{
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    remotePort_ = received.GetInt64(L"RemotePort");
    (void)received.GetString(L"UserID", userId_);  // absent: empty
    // The notice reads connectionId_, so this block has to precede the read of the new
    // ConnectionID.
    if (client_) {
        EventLogger::WriteInfoLogEvent(L"Stopping pre-existing VNC services\n");
        // Still the earlier session's ConnectionID, already the new UserID.
        SendStopNotice(true);
        StopClient();
    }
    (void)received.GetString(L"ConnectionID", connectionId_);  // absent: empty
    std::wstring userName;
    (void)received.GetString(L"UserName", userName);  // absent: empty

    std::wstring commandLine;
    bool launch = FormatViewerCommandLine(userName, commandLine);
    // The bound leaves room for the terminator: index 259 is the last one written. Longer lines
    // leave an empty string.
    if (commandLine.size() < kViewerCommandLineCapacity) {
        wcsncpy(viewerCommandLine_, commandLine.c_str(), kViewerCommandLineCapacity - 1);
        viewerCommandLine_[commandLine.size()] = L'\0';
    } else {
        viewerCommandLine_[0] = L'\0';
    }
    // A refused name skips just the launch; the reply below is still sent.
    if (launch)
        ProcessUtils::LaunchApplicationAsLocalSystem(nullptr, viewerCommandLine_, kShowMode,
                                                     L"winsta0\\default");

    Packet reply;
    reply.SetInt64(L"PacketType", ToValue(PacketType::START_REMOTE_DESKTOP_SERVER));
    reply.SetString(L"MachineName", link_.MachineName());
    reply.SetString(L"ConnectionID", connectionId_);
    reply.SetString(L"UserID", userId_);
    reply.SetInt64(L"RemotePort", remotePort_);
    (void)link_.SendPacket(reply);  // best effort
}

// Relies on the caller's ConnectionLock and sends no notice, because the stop came from the
// server.
void RemoteDesktopControl::HandleStopServer(const Packet&)
{
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    StopClient();
}

void RemoteDesktopControl::OnRemoteDesktopSignal(const std::wstring& signalName)
{
    CScopedLock lock(link_.ConnectionLock());
    if (signalName == kStopSignal) {
        if (!client_) return;
        StopClient();
        SendStopNotice(true);
    } else if (signalName == kStartSignal) {
        // Needed although reset would also drop the old client: reset gets its argument first, so
        // the new client would be constructed while the old one was still running.
        StopClient();
        // The client takes the low 32 bits of the port the server sent.
        client_.reset(new Deskweaver(kClientHost, static_cast<uint32_t>(static_cast<uint64_t>(remotePort_))));
        client_->Start();
    }
}

void RemoteDesktopControl::ShutdownRemoteDesktop()
{
    CScopedLock lock(link_.ConnectionLock());
    // No client means no session to report, so neither the helper nor the server is touched.
    if (!client_) return;
    StopClient();
    ProcessUtils::TerminateProcessAsSystem(kViewerImage);
    SendStopNotice(false);
}

}  // namespace agent
