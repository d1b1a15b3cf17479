/*
 * Routes a received packet by its type number. Unexpected types end in a warning, ACK is dropped,
 * the two collection types are answered here, and the rest go to the function stored in handlers_
 * under that number. Register fills that table and applies the same exclusions as Dispatch, so no
 * stored handler is unreachable.
 */
#include "PacketDispatcher.h"

#include "Basekit.h"

namespace agent {

namespace {

const wchar_t kUnexpectedPacket[] = L"Unexpected packet value received!\n";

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

bool BuiltIn(std::int64_t type)
{
    return type == ToValue(PacketType::ACK) || type == ToValue(PacketType::START_COLLECTION) ||
           type == ToValue(PacketType::STOP_COLLECTION);
}

}  // namespace

PacketDispatcher::PacketDispatcher(AgentLink& link) : link_(link) {}

// START_COLLECTION and STOP_COLLECTION share this handler; which one arrived makes no difference.
void PacketDispatcher::HandleCollection()
{
    // Held across both the flip and the send, so replies leave in the order of the flips.
    CScopedLock lock(link_.ConnectionLock());
    collectionToggle_ = !collectionToggle_;
    Packet reply;
    reply.SetString(L"Timestamp", L"");
    reply.SetString(L"MachineName", link_.MachineName());
    // Reports the state after the flip: if the toggle was true, the reply is STOP_COLLECTION, even
    // to a START_COLLECTION.
    reply.SetInt64(L"PacketType",
                   ToValue(collectionToggle_ ? PacketType::START_COLLECTION : PacketType::STOP_COLLECTION));
    (void)link_.SendPacket(reply);  // best effort
}

void PacketDispatcher::Dispatch(std::int64_t type, const Packet& received)
{
    if (type < 0 || type >= kPacketTypeCount || NeverHandled(type)) {
        EventLogger::WriteWarningLogEvent(kUnexpectedPacket);
        return;
    }
    if (type == ToValue(PacketType::ACK)) return;
    if (type == ToValue(PacketType::START_COLLECTION) || type == ToValue(PacketType::STOP_COLLECTION)) {
        HandleCollection();
        return;
    }
    // An empty slot is skipped without a log entry, unlike the unexpected types above.
    if (const PacketHandler& handler = handlers_[static_cast<std::size_t>(type)]) {
        handler(type, received);
    }
}

bool PacketDispatcher::Register(PacketType type, PacketHandler handler)
{
    const std::int64_t value = ToValue(type);
    // The range tests must precede the table access, which comes last. An occupied slot is
    // refused, so the first registration wins.
    if (!handler || value < 0 || value >= kPacketTypeCount || NeverHandled(value) || BuiltIn(value) ||
        handlers_[static_cast<std::size_t>(value)]) {
        return false;
    }
    handlers_[static_cast<std::size_t>(value)] = std::move(handler);
    return true;
}

}  // namespace agent
