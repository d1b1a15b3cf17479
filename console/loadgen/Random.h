// A small, fast generator: every simulated agent keeps one (eight bytes) so that its machine and
// its answers are varied but repeatable for a given seed and index.
#pragma once

#include <cstdint>

namespace loadgen {

class Random {
public:
    explicit Random(std::uint64_t seed = 0) : state_(seed) {}

    // splitmix64
    std::uint64_t Next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // lo .. hi, both included (lo <= hi).
    std::int64_t Between(std::int64_t lo, std::int64_t hi)
    {
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        return lo + static_cast<std::int64_t>(span == 0 ? Next() : Next() % span);
    }
    // 0 <= x < 1
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    bool Chance(double p) { return Unit() < p; }
    template <typename T, std::size_t N>
    const T& Pick(const T (&items)[N])
    {
        return items[Next() % N];
    }

private:
    std::uint64_t state_;
};

}  // namespace loadgen
