/*
 * Builds the objects the agent's threads share, connects the features to them, and gives callbacks
 * without a context a way back. Make supplies what each shared object is built from; the features
 * then hold references to those objects and use the process as their link. The constructor
 * publishes the process in current_ as its last step, and the static callbacks forward to it from
 * then on. Before that, and once the destructor has cleared the pointer, they find null and drop
 * the call.
 */
#include "AgentProcess.h"

#include "AgentCore.h"
#include "PacketHandlers.h"

namespace agent {

// Atomic because callback threads load it while the constructor or destructor stores it.
std::atomic<AgentProcess*> AgentProcess::current_{nullptr};

namespace {

// How the scan manager reaches the server. It holds nothing, and lives as long as the manager
// that uses it, which is never destroyed: a completion after the agent's process has been taken
// down finds no process and is dropped.
class ScanPeer final : public ScanFixPeer {
public:
    void SendPacket(const Packet& packet) override
    {
        if (AgentProcess* process = AgentProcess::Current()) (void)process->SendPacket(packet);
    }
    void SendPacketText(const std::wstring& text) override
    {
        if (AgentProcess* process = AgentProcess::Current()) (void)process->SendPacketText(text);
    }
    // Never called with ScanLock held, so waiting for ConnectionLock here keeps the lock order.
    std::wstring MachineName() override
    {
        AgentProcess* process = AgentProcess::Current();
        return process ? process->MachineName() : std::wstring();
    }
};

}  // namespace

// The tag type selects the overload for each object. As a nested class it may reach the private
// members of AgentProcess.
class AgentProcess::Make {
public:
    explicit Make(AgentProcess& process) : process_(process) {}

    std::wstring operator()(LocalIpAddressTag) { return {}; }
    std::wstring operator()(ReceiveBufferTag) { return {}; }
    std::shared_ptr<Compactor> operator()(DefragEngineTag)
    {
        // Both callbacks are static and go through Current(), so a result that arrives before
        // construction ends is dropped.
        return std::make_shared<Compactor>(&AgentProcess::OnAnalysisResult, &AgentProcess::OnDefragCompleted);
    }
    VolumeList operator()(VolumesTag) { return {}; }
    ProcessorUtilization operator()(ProcessorUsageTag) { return {}; }
    MemoryUtilization operator()(MemoryUsageTag) { return {}; }
    // Runs while objects_ is being built, before dispatcher_ is constructed. Its reference may be
    // bound at this point but not used.
    ServerConnection::Shared operator()(ChannelTag)
    {
        return ServerConnection::Shared{process_.ConnectionLock(),       process_.Host.MachineName,
                                        process_.Host.ComputerName,      process_.objects_.LocalIpAddress,
                                        process_.objects_.ReceiveBuffer, process_.dispatcher_};
    }
    IpcUtil::SignalCallback operator()(IpcTag) { return &AgentProcess::OnRemoteDesktopSignal; }
    std::wstring operator()(ConnectionIdTag) { return {}; }
    std::wstring operator()(UserIdTag) { return {}; }
    ScanFixPeer& operator()(ScanManagerTag)
    {
        // Deliberately never deleted, like the manager it serves (see ScanFixAgent).
        return *new ScanPeer();
    }
    DefragCompletionMap operator()(DefragCompletionsTag) { return {}; }

private:
    AgentProcess& process_;
};

// Members are initialized in the order of their declaration, which this list follows: make_ before
// objects_, and objects_ before the features that refer to them. Moving a declaration could hand a
// feature an object not yet built.
AgentProcess::AgentProcess()
    : make_(std::make_unique<Make>(*this)),
      objects_(*make_),
      dispatcher_(*this),
      reports_(*this, Host.ComputerName, objects_.Connection.PublicIp()),
      utilization_(*this, objects_.Connection, dispatcher_, objects_.ProcessorUsage, objects_.MemoryUsage),
      defrag_(*this, objects_.DefragEngine, objects_.Volumes, objects_.DefragCompletions),
      remoteDesktop_(*this, objects_.ConnectionId, objects_.UserId),
      pump_(objects_.Connection, utilization_)
{
    // A failed registration is only logged; the process is still published and goes on.
    if (!RegisterPacketHandlers(
            dispatcher_, AgentFeatures{reports_, utilization_, defrag_, remoteDesktop_, objects_.ScanFix})) {
        EventLogger::WriteErrorLogEvent(L"AgentProcess->A packet handler could not be registered");
    }
    // Last, so that Current() does not hand out a process whose features are still being built.
    current_.store(this);
}

AgentProcess::~AgentProcess()
{
    // Waits for a thread that holds the lock. It is released when this body ends, before the
    // members are destroyed in reverse order; by then Current() returns null.
    CScopedLock lock(ConnectionLock());
    current_.store(nullptr);
}

AgentProcess* AgentProcess::Current()
{
    return current_.load();
}

// Returns a copy made under the lock, so the caller can use it after the lock is released. A
// thread that already holds the lock may call this too.
std::wstring AgentProcess::MachineName()
{
    CScopedLock lock(ConnectionLock());
    return Host.MachineName;
}

int AgentProcess::SendPacket(const Packet& packet)
{
    return objects_.Connection.SendPacket(packet);
}

int AgentProcess::SendPacketText(const std::wstring& text)
{
    return objects_.Connection.SendPacketText(text);
}

// The pointer is loaded once, so the null test and the call use the same value.
void AgentProcess::OnAnalysisResult(std::uint32_t percent, const wchar_t* driveName)
{
    if (AgentProcess* process = Current()) process->defrag_.OnAnalysisResult(percent, driveName);
}

void AgentProcess::OnDefragCompleted(const wchar_t* driveName)
{
    if (AgentProcess* process = Current()) process->defrag_.OnDefragCompleted(driveName);
}

void AgentProcess::OnRemoteDesktopSignal(const std::wstring& signalName)
{
    if (AgentProcess* process = Current()) process->remoteDesktop_.OnRemoteDesktopSignal(signalName);
}

}  // namespace agent
