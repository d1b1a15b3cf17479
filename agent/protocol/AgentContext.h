#pragma once
// The agent's process-wide shared state. One record, g_AgentContext, built before wmain runs
// and never copied. Fields that several threads use are read and written with ConnectionLock
// held (CScopedLock lock(g_AgentContext.ConnectionLock);).
//
// Objects of other areas that belong to this state (TLS channel, utilization sample sets, the
// remote-desktop IPC receiver, defragmentation and scan-and-fix state) are defined in their own
// folders and must be built at program start in a fixed order, before wmain and whatever the
// command line. Mark each such definition with its slot, e.g.
//     KZ_AGENT_OBJECT(kSlotChannel) TlsChannel g_Channel;
// Slots are constructed in ascending order and destroyed in reverse at exit; this record itself
// comes first, so its lock and texts are usable from every constructor that follows.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "win/UniqueResource.h"

class Deskweaver;  // Deskrelay's client object

namespace agent {

class ServiceBase;
class AgentCore;

// init_priority: constructed in ascending slot order across translation units.
#define KZ_AGENT_OBJECT(slot) __attribute__((init_priority(slot)))

enum AgentObjectSlot : int {
    kSlotContext = 1000,            // g_AgentContext: ConnectionLock, LocalIpAddress, ReceiveBuffer, ...
    kSlotDefragEngine = 1030,       // DefragEngine with its two callbacks
    kSlotVolumes = 1040,            // Volumes
    kSlotProcessorUsage = 1050,     // ProcessorUsage
    kSlotMemoryUsage = 1060,        // MemoryUsage
    kSlotChannel = 1070,            // Channel (TlsChannel)
    kSlotIpc = 1080,                // Ipc (IpcUtil with OnRemoteDesktopSignal)
    kSlotLastResponseText = 1110,   // scan-and-fix: LastResponseText
    kSlotPendingType = 1120,        // scan-and-fix: PendingType
    kSlotScanManager = 1130,        // ScanManager (loads the plug-ins; never destroyed)
    kSlotDefragCompletions = 1140,  // DefragCompletions
    kSlotCurrentType = 1150,        // scan-and-fix: CurrentType
    kSlotCurrentFixUuid = 1160,     // scan-and-fix: CurrentFixUuid
};

struct AgentContext {
    AgentContext();
    ~AgentContext();
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    // Recursive. Guards the connection state, every send, the periodic work, the dispatcher and
    // the drive-list and remote-desktop state. Ready from program start.
    CRITICAL_SECTION ConnectionLock;

    HWND SocketWindow = nullptr;
    kzwin::UniqueHandle ConnectionThreadHandle;
    bool ShutdownRequested = false;
    bool Connected = false;
    bool Connecting = false;
    // Written by the console control handler's thread, polled by wmain.
    std::atomic<bool> DebugStopRequested{false};

    wchar_t MachineName[256] = {};
    wchar_t ComputerName[256] = {};
    std::wstring ServerAddress;  // as read from ".\Network.ini", whole
    std::wstring LocalIpAddress;
    char PublicIp[32] = {};
    std::wstring ReceiveBuffer;
    std::int64_t LastReadTime = 0;

    std::int32_t LastSampleTick = 0;  // 0: sample at the next pass
    std::int32_t LastReportTick = 0;  // 0: report due

    Deskweaver* RemoteDesktopClient = nullptr;
    std::int64_t RemotePort = 0;
    wchar_t ViewerCommandLine[260] = {};
    std::wstring ConnectionId;
    std::wstring UserId;

    ServiceBase* ServiceInstance = nullptr;
    std::atomic<AgentCore*> DebugAgent{nullptr};

    // Flipped by every START_COLLECTION or STOP_COLLECTION; kept across reconnections.
    bool CollectionToggle = true;
};

extern AgentContext g_AgentContext;

// Ends a running remote-desktop session and tells the server; AgentCore's destruction calls it.
// The remote-desktop code installs it at program start; until then it is null and skipped.
using ShutdownRemoteDesktopFn = void (*)();
void SetShutdownRemoteDesktop(ShutdownRemoteDesktopFn fn);
void CallShutdownRemoteDesktop();

}  // namespace agent
