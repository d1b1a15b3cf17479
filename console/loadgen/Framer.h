// Cuts the bytes the server sends into packets: a packet ends at a closing brace that is not the
// first byte of the packet and has no backslash right before it, and a backslash followed by a
// closing brace stands for a brace inside the packet. The agent's rules, applied to bytes: both
// characters are ASCII in every code page the agents use, so framing before decoding is exact.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loadgen {

class ReceiveFramer {
public:
    // The agent's own bound: a packet that reaches it is skipped up to its end.
    static constexpr std::size_t kDefaultLimit = 1024 * 1024;

    explicit ReceiveFramer(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Calls onPacket(std::string_view) for every packet completed by these bytes, with the escapes
    // removed and the closing brace included; onOverflow() for every packet dropped for its size.
    template <typename OnPacket, typename OnOverflow>
    void Feed(std::string_view bytes, OnPacket&& onPacket, OnOverflow&& onOverflow)
    {
        for (const char b : bytes) {
            switch (Append(b)) {
                case Result::kComplete:
                    onPacket(std::string_view(buffer_));
                    Clear();
                    break;
                case Result::kOverflow:
                    onOverflow();
                    break;
                case Result::kMore:
                    break;
            }
        }
    }

    // Bytes of the packet not yet complete.
    std::size_t Pending() const { return buffer_.size(); }
    void Reset();

private:
    enum class Result { kMore, kComplete, kOverflow };
    Result Append(char b);
    // Empties the buffer, giving its memory back when a large packet grew it: thousands of idle
    // connections should each hold a few bytes, not the largest packet they ever saw.
    void Clear();

    std::string buffer_;
    bool discarding_ = false;
    std::size_t limit_;
};

}  // namespace loadgen
