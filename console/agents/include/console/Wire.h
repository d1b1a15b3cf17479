// The agent's wire rules as the server applies them. The agent writes each packet as its text
// ending in "}\n", in its ANSI code page, and never escapes closing braces in what it sends (its
// lists carry bare ones). It reads a packet up to the first closing brace that has no backslash
// before it, so everything the server writes escapes every closing brace but the last.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Packet.h"
#include "PacketType.h"

namespace console {

// Code pages the server can speak: 1252 (Windows Western European) and 28591 (ISO-8859-1).
bool KnownCodePage(int codePage);
std::wstring DecodeAnsi(std::string_view bytes, int codePage);
// Characters the code page cannot hold become '?'.
std::string EncodeAnsi(std::wstring_view text, int codePage);

// Splits the byte stream from one agent into packets. A packet that grows past the limit
// without ending is skipped up to its end and reported once as oversized.
class AgentFramer {
public:
    explicit AgentFramer(std::size_t limit) : limit_(limit) {}
    struct Frame {
        std::string bytes;  // the packet, "}\n" included; empty for an oversized one
        bool oversized = false;
    };
    void Feed(const char* data, std::size_t size, std::vector<Frame>& out);
    std::size_t Buffered() const { return buffer_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;
    bool skipping_ = false;
    bool lastWasBrace_ = false;
};

// A framed packet read with the agent's own reader. nullopt when it is not a packet the server
// can use: no enclosing braces, or no "PacketType" that is a number from 0 to 22.
struct AgentPacket {
    int type = 0;
    agent::Packet packet;
};
std::optional<AgentPacket> ReadAgentPacket(std::string_view bytes, int codePage);

// The bytes of a packet for the agent: its text with every closing brace but the last escaped.
std::string EncodeForAgent(const agent::Packet& packet, int codePage);

// Packet type numbers (also reachable on their own through console::packet_types).
inline namespace packet_types {
enum PacketTypeValue {
    kAck = 0,
    kStartCollection = 1,
    kStopCollection = 2,
    kUtilization = 3,
    kSystemInfo = 4,
    kProcessList = 5,
    kDriveList = 6,
    kDefragAnalysis = 7,
    kStartupApplications = 8,
    kDefragRequest = 9,
    kDefragCompleted = 10,
    kStartRemoteDesktop = 11,
    kStopRemoteDesktop = 12,
    kStartScan = 13,
    kCheckScan = 14,
    kStopScan = 15,
    kStartFix = 16,
    kCheckFix = 17,
    kStopFix = 18,
    kScanResponse = 19,
    kFixResponse = 20,
    kEndScan = 21,
    kDefragCheck = 22,
};
}  // namespace packet_types
inline const char* PacketTypeName(int type)
{
    return agent::PacketTypeName(type);
}

}  // namespace console
