#pragma once
// The agent's process: every object the agent's threads share, built first thing in wmain and
// destroyed when wmain returns. The objects of AgentObjects come first, in their fixed order; the
// features built on them (dispatcher, reports, actions, remote desktop, connection pump) follow.
// C callbacks that get no context (console control, service control, the engines' and the IPC
// receiver's callbacks, the scan-and-fix peer) reach it through Current().
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "AgentLink.h"
#include "AgentObjects.h"
#include "Basekit.h"
#include "Compactor.h"
#include "ConnectionPump.h"
#include "DefragActions.h"
#include "PacketDispatcher.h"
#include "RemoteDesktopControl.h"
#include "ScanFixAgent.h"
#include "ServerConnection.h"
#include "SystemReports.h"
#include "Utilization.h"
#include "UtilizationReports.h"

namespace agent {

class AgentCore;
class ServiceBase;

struct AgentObjectTypes {
    using LocalIpAddress = std::wstring;
    using ReceiveBuffer = std::wstring;
    using DefragEngine = std::shared_ptr<Compactor>;
    using Volumes = VolumeList;
    using ProcessorUsage = ProcessorUtilization;
    using MemoryUsage = MemoryUtilization;
    using Connection = ServerConnection;
    using Ipc = IpcUtil;
    using ConnectionId = std::wstring;
    using UserId = std::wstring;
    using ScanFix = ScanFixAgent;
    using DefragCompletions = DefragCompletionMap;
};

class AgentProcess final : public AgentLink {
public:
    AgentProcess();
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The agent's process once it is built, until its destruction begins; null otherwise.
    static AgentProcess* Current();

    CRITICAL_SECTION& ConnectionLock() override { return connectionLock_.section; }
    std::wstring MachineName() override;
    int SendPacket(const Packet& packet) override;
    int SendPacketText(const std::wstring& text) override;

    // State of the agent's host, plain fields.
    struct HostState {
        // Filled by AgentCore construction, read under ConnectionLock.
        wchar_t MachineName[256] = {};
        wchar_t ComputerName[256] = {};
        // The service object the service control callbacks use while the service runs.
        std::atomic<ServiceBase*> ServiceInstance{nullptr};
        // /debug: the running agent (owned here, stopped and destroyed by the console control
        // handler) and the stop request wmain polls. DebugAgent is guarded by ConsoleControlMutex.
        std::mutex ConsoleControlMutex;
        std::unique_ptr<AgentCore> DebugAgent;
        std::atomic<bool> DebugStopRequested{false};
    };
    HostState Host;

    ServerConnection& Connection() { return objects_.Connection; }
    ConnectionPump& Pump() { return pump_; }
    RemoteDesktopControl& RemoteDesktop() { return remoteDesktop_; }

private:
    // Initialized before any other member, so every object built after it may use the lock.
    // Left initialized at the end: threads the process never joined (reconnect waits, engine
    // callbacks) may still hold or wait for it while the process exits.
    struct Lock {
        Lock() { InitializeCriticalSection(&section); }
        CRITICAL_SECTION section;
    };

    // What each object of AgentObjects is built from.
    class Make;
    using Objects = AgentObjects<AgentObjectTypes, AgentObjectsPlain, Make>;

    static void OnAnalysisResult(std::uint32_t percent, const wchar_t* driveName);
    static void OnDefragCompleted(const wchar_t* driveName);
    static void OnRemoteDesktopSignal(const std::wstring& signalName);

    static std::atomic<AgentProcess*> current_;

    Lock connectionLock_;
    std::unique_ptr<Make> make_;
    Objects objects_;
    PacketDispatcher dispatcher_;
    SystemReports reports_;
    UtilizationReports utilization_;
    DefragActions defrag_;
    RemoteDesktopControl remoteDesktop_;
    ConnectionPump pump_;
};

}  // namespace agent
