#pragma once
// Packet types: carried as decimal text in the entry "PacketType".
#include <cstdint>

namespace agent {

enum class PacketType : std::int64_t {
    ACK = 0,
    START_COLLECTION = 1,
    STOP_COLLECTION = 2,
    UTILIZATION = 3,
    SYSTEM_INFO = 4,
    PROCESS_LIST = 5,
    DRIVE_LIST = 6,
    DEFRAG_ANALYSIS = 7,
    STARTUP_APPLICATIONS = 8,
    DEFRAG_REQUEST = 9,
    DEFRAG_COMPLETED = 10,
    START_REMOTE_DESKTOP_SERVER = 11,
    STOP_REMOTE_DESKTOP_SERVER = 12,
    START_SCAN = 13,
    CHECK_SCAN = 14,
    STOP_SCAN = 15,
    START_FIX = 16,
    CHECK_FIX = 17,
    STOP_FIX = 18,
    SCAN_REPONSE = 19,  // the wire name is spelled this way
    FIX_RESPONSE = 20,
    END_SCAN = 21,
    DEFRAG_CHECK = 22,
};

constexpr std::int64_t kPacketTypeCount = 23;

constexpr std::int64_t ToValue(PacketType type)
{
    return static_cast<std::int64_t>(type);
}

// The name of a type value 0..22 (for log lines); "UNKNOWN" for any other value.
const char* PacketTypeName(std::int64_t type);

}  // namespace agent
