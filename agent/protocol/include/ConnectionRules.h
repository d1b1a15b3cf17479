// Rules of the server connection that need no system calls: framing of the received byte
// stream, the stale-buffer rule and the reconnect delay. Free of <windows.h> so they also build
// natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

// The server's port.
constexpr unsigned short kServerPort = 8181;

// A partial packet older than this (seconds since its last read) is dropped.
constexpr std::int64_t kStaleReceiveSeconds = 1000;

// Most characters a packet may take before its closing brace. The server's largest packets are
// a few kilobytes; the bound only stops a peer from making the agent grow its buffer without
// end. A packet that reaches it is dropped as a whole: the bytes up to its end are discarded.
constexpr std::size_t kReceiveBufferLimit = 1024 * 1024;

// Reconnect delay bounds in milliseconds.
constexpr std::uint32_t kReconnectMinDelayMs = 10000;
constexpr std::uint32_t kReconnectMaxDelayMs = 32767;

// Received characters of the packet being read, and what the framer does with the next byte.
struct ReceiveState {
    std::wstring& buffer;
    bool& discarding;  // an oversized packet is being skipped up to its end
};

enum class FrameResult {
    kMore,        // the packet goes on
    kComplete,    // buffer holds one complete packet text (ending with its closing brace)
    kOverflow,    // the packet reached the limit; it is being skipped
    kSkippedEnd,  // the end of a skipped packet was read; the next byte starts a new packet
};

// Appends one received byte. A closing brace ends the packet unless it is the first character of
// the buffer or follows a backslash; a backslash and a closing brace become one closing brace.
// Each byte becomes one character with the byte's value (no multi-byte decoding).
FrameResult AppendReceivedByte(ReceiveState state, unsigned char byte,
                               std::size_t limit = kReceiveBufferLimit);

// Applies the stale rule at a read event: drops the partial packet when more than
// kStaleReceiveSeconds lie between lastReadTime and now, then sets lastReadTime to now.
// Returns whether something was dropped.
bool DropStalePacket(ReceiveState state, std::int64_t& lastReadTime, std::int64_t now);

// The 15-bit pseudo-random generator the reconnect delay is drawn from, seeded with seconds.
class Random15 {
public:
    explicit Random15(std::uint32_t seed) : state_(seed) {}
    // 0 .. 32767
    std::uint32_t Next()
    {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFFu;
    }

private:
    std::uint32_t state_;
};

// Delay before a reconnect, spread evenly over 10000 .. 32767 ms: the first drawn value that,
// taken modulo 60000, is at least 10000.
std::uint32_t ReconnectDelayMs(std::uint32_t seedSeconds);

// The connection thread's periodic work runs once a second; between two runs the thread waits
// for window messages, at most until the next run is due.
constexpr std::int32_t kPeriodicWorkIntervalMs = 1000;

// Milliseconds from now until the periodic work that last started at lastStart is due again
// (0 when it is due), on the process clock, which may wrap modulo 2^32.
std::uint32_t MsUntilPeriodicWork(std::int32_t lastStart, std::int32_t now);

}  // namespace agent
