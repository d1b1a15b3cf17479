#include "Framer.h"

namespace loadgen {

namespace {
constexpr std::size_t kKeptCapacity = 256;
}

void ReceiveFramer::Reset()
{
    Clear();
    discarding_ = false;
}

void ReceiveFramer::Clear()
{
    if (buffer_.capacity() > kKeptCapacity) {
        std::string().swap(buffer_);
    } else {
        buffer_.clear();
    }
}

ReceiveFramer::Result ReceiveFramer::Append(char b)
{
    if (discarding_) {
        // While skipping only the previous byte matters, to tell an escaped brace.
        const bool escaped = !buffer_.empty() && buffer_.back() == '\\';
        if (b == '}' && !escaped) {
            Clear();
            discarding_ = false;
        } else {
            buffer_.assign(1, b);
        }
        return Result::kMore;
    }

    buffer_.push_back(b);
    const std::size_t n = buffer_.size();
    if (b == '}' && n > 1) {
        if (buffer_[n - 2] != '\\') return Result::kComplete;
        buffer_.erase(n - 2, 1);
    }
    if (buffer_.size() >= limit_) {
        const char last = buffer_.back();
        Clear();
        buffer_.assign(1, last == '}' ? 'x' : last);  // an unescaped brace must not end the skip early
        discarding_ = true;
        return Result::kOverflow;
    }
    return Result::kMore;
}

}  // namespace loadgen
