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
