#pragma once
// Entry of every received packet. Handlers run on the connection thread with ConnectionLock held,
// one at a time; each reads what it needs from the received packet and sends its own replies.
// The agent registers its handlers once, at start, from one table (PacketHandlers.cpp of the host).
#include <array>
#include <cstdint>
#include <functional>

#include "AgentLink.h"
#include "Packet.h"
#include "PacketType.h"

namespace agent {

using PacketHandler = std::function<void(std::int64_t type, const Packet& received)>;

class PacketDispatcher {
public:
    // link: where the built-in answers to START_COLLECTION and STOP_COLLECTION go.
    explicit PacketDispatcher(AgentLink& link);
    PacketDispatcher(const PacketDispatcher&) = delete;
    PacketDispatcher& operator=(const PacketDispatcher&) = delete;

    // Calls the handler of type. Types outside 0..22 and the types the agent never handles
    // (DEFRAG_COMPLETED, CHECK_FIX, STOP_FIX, SCAN_REPONSE, FIX_RESPONSE, END_SCAN) only log the
    // warning "Unexpected packet value received!\n". A type without a handler is ignored silently.
    void Dispatch(std::int64_t type, const Packet& received);

    // Installs the handler of type. Returns false, and changes nothing, when the type is outside
    // 0..22, is never handled, is built in (ACK, START_COLLECTION, STOP_COLLECTION) or already has a
    // handler.
    [[nodiscard]] bool Register(PacketType type, PacketHandler handler);

    // Flipped by every START_COLLECTION or STOP_COLLECTION; kept across reconnections.
    bool CollectionToggle() const { return collectionToggle_; }

private:
    void HandleCollection();

    AgentLink& link_;
    bool collectionToggle_ = true;
    std::array<PacketHandler, kPacketTypeCount> handlers_;
};

}  // namespace agent
