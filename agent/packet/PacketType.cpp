/*
 * Looks up the printable name of a packet type in a table indexed by the type's number, so the
 * names must keep the order of the PacketType values.
 */
#include "PacketType.h"

namespace agent {

namespace {

// Too few names would still compile and leave null pointers at the end.
const char* const kNames[kPacketTypeCount] = {
    "ACK",
    "START_COLLECTION",
    "STOP_COLLECTION",
    "UTILIZATION",
    "SYSTEM_INFO",
    "PROCESS_LIST",
    "DRIVE_LIST",
    "DEFRAG_ANALYSIS",
    "STARTUP_APPLICATIONS",
    "DEFRAG_REQUEST",
    "DEFRAG_COMPLETED",
    "START_REMOTE_DESKTOP_SERVER",
    "STOP_REMOTE_DESKTOP_SERVER",
    "START_SCAN",
    "CHECK_SCAN",
    "STOP_SCAN",
    "START_FIX",
    "CHECK_FIX",
    "STOP_FIX",
    "SCAN_REPONSE",
    "FIX_RESPONSE",
    "END_SCAN",
    "DEFRAG_CHECK",
};

}  // namespace

const char* PacketTypeName(std::int64_t type)
{
    if (type < 0 || type >= kPacketTypeCount) {
        return "UNKNOWN";
    }
    return kNames[type];
}

}  // namespace agent
