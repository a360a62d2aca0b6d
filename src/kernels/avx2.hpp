// Helpers for the AVX2 kernels.  Include only after TAVRIN_TARGET_BEGIN("avx2").
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tavrin {

// A 16-byte table in both 128-bit lanes, as the per-lane byte shuffles want it.
inline __m256i both_lanes(const std::uint8_t *table16) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table16)));
}

}  // namespace tavrin
