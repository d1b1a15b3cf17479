// Feeds arbitrary server bytes through the framer (with a small buffer bound so the skip path is
// reached) and reads every complete packet as the agent does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ConnectionRules.h"
#include "Packet.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::size_t limit = 2 + data[0] % 64;
    std::wstring buffer;
    bool discarding = false;
    for (size_t i = 1; i < size; ++i) {
        const FrameResult r = AppendReceivedByte(ReceiveState{buffer, discarding}, data[i], limit);
        if (buffer.size() > limit) std::abort();
        if (discarding && buffer.size() > 1) std::abort();
        if (r == FrameResult::kComplete) {
            const std::size_t n = buffer.size();
            if (n < 2 || buffer[n - 1] != L'}' || buffer[n - 2] == L'\\') std::abort();
            const Packet packet = Packet::Parse(buffer);
            (void)packet.GetInt64(L"PacketType");
            (void)packet.ToText();
            buffer.clear();
        }
    }
    return 0;
}
