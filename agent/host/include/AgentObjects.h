#pragma once
// The process-wide objects of the agent, in the order in which they are built at program start
// and (in reverse) destroyed at its end. Each member is built from what make returns for its
// tag, so the agent and the order test share this one declaration: the agent with Slot as the
// plain type (AgentObjectsPlain) and its own make, the test with a recording Slot.
namespace agent {

// Tags of the objects; kName is how the order is written down.
struct LocalIpAddressTag {
    static constexpr const char* kName = "LocalIpAddress";
};
struct ReceiveBufferTag {
    static constexpr const char* kName = "ReceiveBuffer";
};
struct DefragEngineTag {
    static constexpr const char* kName = "DefragEngine";
};
struct VolumesTag {
    static constexpr const char* kName = "Volumes";
};
struct ProcessorUsageTag {
    static constexpr const char* kName = "ProcessorUsage";
};
struct MemoryUsageTag {
    static constexpr const char* kName = "MemoryUsage";
};
struct ChannelTag {
    static constexpr const char* kName = "Channel";
};
struct IpcTag {
    static constexpr const char* kName = "Ipc";
};
struct ConnectionIdTag {
    static constexpr const char* kName = "ConnectionId";
};
struct UserIdTag {
    static constexpr const char* kName = "UserId";
};
struct ScanManagerTag {
    static constexpr const char* kName = "ScanManager";
};
struct DefragCompletionsTag {
    static constexpr const char* kName = "DefragCompletions";
};

template <class Tag, class T>
using AgentObjectsPlain = T;

// Types: a record naming the type of each object (the agent's is AgentObjectTypes in
// AgentProcess.h). Make: callable with each tag, returning that object's constructor argument
// (or the object itself).
template <class Types, template <class Tag, class T> class Slot, class Make>
struct AgentObjects {
    explicit AgentObjects(Make& make)
        : LocalIpAddress(make(LocalIpAddressTag{})),
          ReceiveBuffer(make(ReceiveBufferTag{})),
          DefragEngine(make(DefragEngineTag{})),
          Volumes(make(VolumesTag{})),
          ProcessorUsage(make(ProcessorUsageTag{})),
          MemoryUsage(make(MemoryUsageTag{})),
          Connection(make(ChannelTag{})),
          Ipc(make(IpcTag{})),
          ConnectionId(make(ConnectionIdTag{})),
          UserId(make(UserIdTag{})),
          ScanFix(make(ScanManagerTag{})),
          DefragCompletions(make(DefragCompletionsTag{}))
    {
    }
    AgentObjects(const AgentObjects&) = delete;
    AgentObjects& operator=(const AgentObjects&) = delete;

    // First IPv4 address of the computer, dotted; sent in the hello packet.
    Slot<LocalIpAddressTag, typename Types::LocalIpAddress> LocalIpAddress;
    // Received characters of the packet being read.
    Slot<ReceiveBufferTag, typename Types::ReceiveBuffer> ReceiveBuffer;
    // The defragmentation engine with its two callbacks.
    Slot<DefragEngineTag, typename Types::DefragEngine> DefragEngine;
    Slot<VolumesTag, typename Types::Volumes> Volumes;
    Slot<ProcessorUsageTag, typename Types::ProcessorUsage> ProcessorUsage;
    Slot<MemoryUsageTag, typename Types::MemoryUsage> MemoryUsage;
    // The server connection; its TLS channel is the first thing it builds.
    Slot<ChannelTag, typename Types::Connection> Connection;
    // The receiver of the remote-desktop start and stop signals.
    Slot<IpcTag, typename Types::Ipc> Ipc;
    Slot<ConnectionIdTag, typename Types::ConnectionId> ConnectionId;
    Slot<UserIdTag, typename Types::UserId> UserId;
    // The scan manager: building it loads the plug-ins; it is never destroyed. Its scan state
    // (LastResponseText, PendingType, CurrentType, CurrentFixUuid) is built with it, before the
    // plug-ins are loaded.
    Slot<ScanManagerTag, typename Types::ScanFix> ScanFix;
    Slot<DefragCompletionsTag, typename Types::DefragCompletions> DefragCompletions;
};

}  // namespace agent
