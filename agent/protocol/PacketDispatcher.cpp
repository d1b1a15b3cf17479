#include "PacketDispatcher.h"

#include "AgentContext.h"
#include "Basekit.h"
#include "Connection.h"

namespace agent {

namespace {

const wchar_t kUnexpectedPacket[] = L"Unexpected packet value received!\n";

void HandleAck(std::int64_t, const Packet&) {}

// START_COLLECTION and STOP_COLLECTION share this handler; which one arrived makes no difference.
void HandleCollection(std::int64_t, const Packet&)
{
    CScopedLock lock(g_AgentContext.ConnectionLock);
    g_AgentContext.CollectionToggle = !g_AgentContext.CollectionToggle;
    Packet reply;
    reply.SetString(L"Timestamp", L"");
    reply.SetString(L"MachineName", g_AgentContext.MachineName);
    reply.SetInt64(L"PacketType", ToValue(g_AgentContext.CollectionToggle ? PacketType::START_COLLECTION
                                                                          : PacketType::STOP_COLLECTION));
    (void)SendPacket(reply);  // best effort
}

bool NeverHandled(std::int64_t type)
{
    switch (static_cast<PacketType>(type)) {
        case PacketType::DEFRAG_COMPLETED:
        case PacketType::CHECK_FIX:
        case PacketType::STOP_FIX:
        case PacketType::SCAN_REPONSE:
        case PacketType::FIX_RESPONSE:
        case PacketType::END_SCAN:
            return true;
        default:
            return false;
    }
}

// Constant-initialized: registrations from other files' static constructors may run before any
// dynamic initialization of this file.
PacketHandler g_handlers[kPacketTypeCount] = {&HandleAck, &HandleCollection, &HandleCollection};

}  // namespace

void Dispatch(std::int64_t type, const Packet& received)
{
    if (type < 0 || type >= kPacketTypeCount || NeverHandled(type)) {
        EventLogger::WriteWarningLogEvent(kUnexpectedPacket);
        return;
    }
    if (PacketHandler handler = g_handlers[type]) {
        handler(type, received);
    }
}

bool RegisterPacketHandler(PacketType type, PacketHandler handler)
{
    std::int64_t value = ToValue(type);
    if (handler == nullptr || value < 0 || value >= kPacketTypeCount || NeverHandled(value) ||
        g_handlers[value] != nullptr) {
        return false;
    }
    g_handlers[value] = handler;
    return true;
}

}  // namespace agent
