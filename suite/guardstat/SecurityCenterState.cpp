/*
 * Builds the wording from two bytes of the state word: the second picks the status, the lowest may
 * add a suffix. For example, 0x1010 gives "Enabled (out of date)" and 0x0100 gives "Snoozed".
 */
#include "SecurityCenterState.h"

namespace guardstat {

std::wstring DescribeProductState(uint32_t state)
{
    std::wstring text;
    switch ((state >> 8) & 0xFF) {
        case 0x00:
            text = L"Disabled";
            break;
        case 0x01:
            text = L"Snoozed";
            break;
        case 0x10:
            text = L"Enabled";
            break;
        case 0x11:
            text = L"Expired";
            break;
        default:
            text = L"Unknown";
            break;
    }
    if ((state & 0xFF) == 0x10) text += L" (out of date)";
    return text;
}

}  // namespace guardstat
