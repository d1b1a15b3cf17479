#pragma once
// Remote-desktop control: the START/STOP_REMOTE_DESKTOP_SERVER handlers, the signal callback of
// the IPC receiver and the teardown step of the agent. The client object is created by the start
// signal and owned here; it is only touched with ConnectionLock held: handlers hold it already,
// the signal and teardown paths take it.
#include <cstdint>
#include <memory>
#include <string>

#include "AgentLink.h"
#include "Packet.h"
#include "ViewerCommand.h"

class Deskweaver;  // Deskrelay's client object

namespace agent {

class RemoteDesktopControl {
public:
    // connectionId and userId: "ConnectionID" and "UserID" of the last start request, kept by
    // the agent object.
    RemoteDesktopControl(AgentLink& link, std::wstring& connectionId, std::wstring& userId);
    // A client still running is stopped before it is destroyed.
    ~RemoteDesktopControl();
    RemoteDesktopControl(const RemoteDesktopControl&) = delete;
    RemoteDesktopControl& operator=(const RemoteDesktopControl&) = delete;

    void HandleStartServer(const Packet& received);
    void HandleStopServer(const Packet& received);

    // "Global\StartRdService" creates the client, "Global\StopRdService" ends it; other texts are
    // ignored. Takes ConnectionLock.
    void OnRemoteDesktopSignal(const std::wstring& signalName);

    // Ends a running client, the viewer helper, and tells the server. Takes ConnectionLock. The
    // first step of the agent object's destruction.
    void ShutdownRemoteDesktop();

    // The running client, or null.
    const Deskweaver* Client() const { return client_.get(); }
    // Command line of the last Viewhost.exe start.
    const wchar_t* ViewerCommandLine() const { return viewerCommandLine_; }

private:
    // Every stop path calls Stop right before the client is destroyed.
    struct StopAndDelete {
        void operator()(Deskweaver* client) const;
    };

    void StopClient();
    void SendStopNotice(bool withUserId);

    AgentLink& link_;
    std::wstring& connectionId_;
    std::wstring& userId_;
    std::unique_ptr<Deskweaver, StopAndDelete> client_;
    std::int64_t remotePort_ = 0;
    wchar_t viewerCommandLine_[kViewerCommandLineCapacity] = {};
};

}  // namespace agent
