#pragma once
// Entry of every received packet. Handlers run on the connection thread with ConnectionLock held,
// one at a time; each reads what it needs from the received packet and sends its own replies.
//
// Registering a handler from another folder, without touching this one: in any .cpp of an agent
// OBJECT library,
//     static void HandleDriveList(std::int64_t type, const Packet& received) { ... }
//     KZ_REGISTER_PACKET_HANDLER(PacketType::DRIVE_LIST, HandleDriveList);
// The registration runs at program start (object libraries are linked whole, so it is never
// dropped). A type whose handler is not linked in is ignored silently.
#include <cstdint>

#include "Packet.h"
#include "PacketType.h"

namespace agent {

using PacketHandler = void (*)(std::int64_t type, const Packet& received);

// Calls the handler of type. Types outside 0..22 and the types the agent never handles
// (DEFRAG_COMPLETED, CHECK_FIX, STOP_FIX, SCAN_REPONSE, FIX_RESPONSE, END_SCAN) only log the
// warning "Unexpected packet value received!\n".
void Dispatch(std::int64_t type, const Packet& received);

// Installs the handler of type. Returns false, and changes nothing, when the type is outside 0..22,
// is never handled, is built in (ACK, START_COLLECTION, STOP_COLLECTION) or already has a handler.
[[nodiscard]] bool RegisterPacketHandler(PacketType type, PacketHandler handler);

#define KZ_PACKET_HANDLER_CONCAT2(a, b) a##b
#define KZ_PACKET_HANDLER_CONCAT(a, b) KZ_PACKET_HANDLER_CONCAT2(a, b)
#define KZ_REGISTER_PACKET_HANDLER(type, handler)                                                          \
    static const bool KZ_PACKET_HANDLER_CONCAT(kz_packet_handler_registered_, __LINE__) [[maybe_unused]] = \
        RegisterPacketHandler((type), (handler))

}  // namespace agent
