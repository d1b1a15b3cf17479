// Wall-clock time in milliseconds since 1970 (UTC), the time unit of everything stored.
#pragma once

#include <chrono>
#include <cstdint>

namespace console {

inline std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace console
