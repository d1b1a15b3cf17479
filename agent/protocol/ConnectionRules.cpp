#include "ConnectionRules.h"

namespace agent {

FrameResult AppendReceivedByte(ReceiveState state, unsigned char byte, std::size_t limit)
{
    std::wstring& buffer = state.buffer;
    const wchar_t c = static_cast<wchar_t>(byte);
    if (state.discarding) {
        // Only the previous character matters while skipping, to tell an escaped brace.
        const bool escaped = !buffer.empty() && buffer.back() == L'\\';
        if (c == L'}' && !escaped) {
            buffer.clear();
            state.discarding = false;
            return FrameResult::kSkippedEnd;
        }
        buffer.assign(1, c);
        return FrameResult::kMore;
    }

    buffer.push_back(c);
    const std::size_t n = buffer.size();
    if (c == L'}' && n > 1) {
        if (buffer[n - 2] != L'\\') return FrameResult::kComplete;
        buffer.erase(n - 2, 1);  // "\}" stands for a brace inside the packet
    }
    if (buffer.size() >= limit) {
        const wchar_t last = buffer.back();
        buffer.assign(1, last == L'}' ? L'x' : last);  // an escaped brace must not end the skip
        state.discarding = true;
        return FrameResult::kOverflow;
    }
    return FrameResult::kMore;
}

bool DropStalePacket(ReceiveState state, std::int64_t& lastReadTime, std::int64_t now)
{
    bool dropped = false;
    if (now - lastReadTime > kStaleReceiveSeconds) {
        dropped = !state.buffer.empty() || state.discarding;
        state.buffer.clear();
        state.discarding = false;
    }
    lastReadTime = now;
    return dropped;
}

std::uint32_t ReconnectDelayMs(std::uint32_t seedSeconds)
{
    Random15 random(seedSeconds);
    for (;;) {
        const std::uint32_t value = random.Next() % 60000u;
        if (value >= kReconnectMinDelayMs) return value;
    }
}

std::uint32_t MsUntilPeriodicWork(std::int32_t lastStart, std::int32_t now)
{
    // The unsigned difference stays right across the wrap of the clock.
    const std::uint32_t elapsed = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(lastStart);
    if (elapsed >= static_cast<std::uint32_t>(kPeriodicWorkIntervalMs)) return 0;
    return static_cast<std::uint32_t>(kPeriodicWorkIntervalMs) - elapsed;
}

}  // namespace agent
