// SSE2 for the store's byte loops (database lines, path checks).
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
// The 32-bit build targets plain i686; every processor the service runs on has SSE2 (Windows 8
// and later require it), so the byte loops use it whatever the build's baseline.
#define KZ_STORE_SSE2 1
#define KZ_STORE_SSE2_FN __attribute__((target("sse2")))
#else
#define KZ_STORE_SSE2 0
#define KZ_STORE_SSE2_FN
#endif

#include <cstddef>

namespace restore {

// Position of the first byte that differs within n bytes, or n. The store's own loop: the C
// library's comparison is a byte loop in some runtimes, and keys and paths are compared all the time.
KZ_STORE_SSE2_FN inline std::size_t FirstDifference(const char* a, const char* b, std::size_t n) noexcept
{
#if KZ_STORE_SSE2
    if (n >= 16) {
        for (std::size_t i = 0;; i += 16) {
            // The last step overlaps the one before: the bytes before i are equal already.
            const std::size_t at = i + 16 <= n ? i : n - 16;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
            const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
            if (same != 0xFFFFu) {
                return at + static_cast<std::size_t>(__builtin_ctz(~same));
            }
            if (at + 16 >= n) {
                return n;
            }
        }
    }
#endif
    std::size_t i = 0;
    for (; i < n && a[i] == b[i]; ++i) {
    }
    return i;
}

}  // namespace restore
