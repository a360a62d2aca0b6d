// AVX2 reduction, 32 bytes per step: a byte inside the range of
// vector_range.hpp is looked up in two 16-entry halves of its table by its low
// nibble, bit 4 choosing the half; every other byte is kept.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_AVX2

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/reduce/vector_range.hpp"

TAVRIN_TARGET_BEGIN("avx2")

#include "kernels/avx2.hpp"

namespace tavrin {

bool reduce_residues_avx2(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    using vector_range::RANGE_START, vector_range::RANGE_TABLE;
    if (n < 32) return reduce_residues_portable(in, n, out);
    const __m256i low_half = both_lanes(RANGE_TABLE.data()), high_half = both_lanes(RANGE_TABLE.data() + 16);
    const __m256i top3 = _mm256_set1_epi8(static_cast<char>(0xE0));
    const __m256i range = _mm256_set1_epi8(static_cast<char>(RANGE_START));
    __m256i seen = _mm256_setzero_si256();
    const auto block = [&](std::size_t at) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + at));
        seen = _mm256_or_si256(seen, b);
        const __m256i inside = _mm256_cmpeq_epi8(_mm256_and_si256(b, top3), range);
        // bit 4 moved to bit 7 for blendv; inside the range bit 7 is clear,
        // so the shuffles index by the low nibble.
        const __m256i mapped = _mm256_blendv_epi8(_mm256_shuffle_epi8(low_half, b),
                                                  _mm256_shuffle_epi8(high_half, b),
                                                  _mm256_slli_epi16(b, 3));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at), _mm256_blendv_epi8(b, mapped, inside));
    };
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) block(i);
    if (i < n) block(n - 32);  // overlaps bytes already done; same result
    return _mm256_movemask_epi8(seen) == 0;
}

}  // namespace tavrin

TAVRIN_TARGET_END

#endif  // TAVRIN_HAVE_AVX2
