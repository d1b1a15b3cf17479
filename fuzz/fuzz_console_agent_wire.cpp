// Arbitrary agent bytes through the console's framer (split at a chosen point, with a small
// size bound so the oversize path is reached), each frame read and turned into stored JSON; a
// packet the console builds back from it must reach the agent's framer as exactly one packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConnectionRules.h"
#include "console/PacketJson.h"
#include "console/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const std::size_t limit = 8 + data[0] * 16;
    const std::size_t split = data[1] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    const std::size_t n = size - 2;
    console::AgentFramer framer(limit);
    std::vector<console::AgentFramer::Frame> frames;
    framer.Feed(bytes, std::min(split, n), frames);
    framer.Feed(bytes + std::min(split, n), n - std::min(split, n), frames);
    if (framer.Buffered() > limit) std::abort();
    for (const auto& frame : frames) {
        if (frame.oversized) continue;
        if (frame.bytes.size() > limit || frame.bytes.size() < 2 ||
            frame.bytes.substr(frame.bytes.size() - 2) != "}\n")
            std::abort();
        auto packet = console::ReadAgentPacket(frame.bytes, data[0] % 2 ? 1252 : 28591);
        if (!packet) continue;
        const auto json = console::PacketToJson(packet->packet);
        (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

        // Echo every entry back the way the console writes requests.
        agent::Packet reply;
        for (const auto& [k, v] : packet->packet.Entries()) reply.SetString(k, v);
        const std::string wire = console::EncodeForAgent(reply, 1252);
        std::wstring buffer;
        bool discarding = false;
        int complete = 0;
        for (std::size_t i = 0; i < wire.size(); ++i) {
            const auto r = agent::AppendReceivedByte(agent::ReceiveState{buffer, discarding},
                                                     static_cast<unsigned char>(wire[i]), wire.size() + 1);
            if (r == agent::FrameResult::kComplete) {
                ++complete;
                if (i + 2 < wire.size()) std::abort();  // ended early: a brace inside was not escaped
                buffer.clear();
            }
        }
        if (!wire.empty() && complete != 1) std::abort();
    }
    return 0;
}
