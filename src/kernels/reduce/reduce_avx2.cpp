// AVX2 reduction, 32 bytes per step.
//
// Why it is exact: every byte the table changes lies in 0x40..0x5F (checked
// below), so a byte outside that range is kept and one inside it is looked up
// in two 16-entry tables by its low nibble, bit 4 choosing the table.  Both
// tables are computed from REDUCED_MAP.
#include "kernels/simd.hpp"

#if TAVRIN_HAVE_AVX2

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/reduce/reduced_alphabet.hpp"

namespace tavrin {

namespace {

constexpr std::uint8_t RANGE_START = 0x40;

constexpr bool changes_only_inside_range() {
    for (int b = 0; b < 256; ++b)
        if ((b < RANGE_START || b >= RANGE_START + 32) && reduce_residue(static_cast<std::uint8_t>(b)) != b)
            return false;
    return true;
}
static_assert(changes_only_inside_range());

constexpr std::array<std::uint8_t, 32> RANGE_TABLE = [] {
    std::array<std::uint8_t, 32> t{};
    for (std::size_t i = 0; i < 32; ++i) t[i] = reduce_residue(static_cast<std::uint8_t>(RANGE_START + i));
    return t;
}();

}  // namespace
}  // namespace tavrin

#pragma GCC push_options
#pragma GCC target("avx2")

#include "kernels/avx2.hpp"

namespace tavrin {

bool reduce_residues_avx2(const std::uint8_t *in, std::size_t n, char *out) noexcept {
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

#pragma GCC pop_options

#endif  // TAVRIN_HAVE_AVX2
