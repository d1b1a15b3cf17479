#pragma once
// Remote-desktop control: the START/STOP_REMOTE_DESKTOP_SERVER handlers, the signal callback of
// the IPC receiver and the teardown step of the agent.
#include <string>

namespace agent {

// "Global\StartRdService" creates the client, "Global\StopRdService" ends it; other texts are
// ignored. Takes ConnectionLock.
void OnRemoteDesktopSignal(const std::wstring& signalName);

// Ends a running client, the viewer helper, and tells the server. Takes ConnectionLock. Installed
// at program start as the first step of the agent object's destruction.
void ShutdownRemoteDesktop();

}  // namespace agent
