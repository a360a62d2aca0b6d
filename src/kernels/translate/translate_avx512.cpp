// AVX-512 VBMI codon translation, 64 codons (192 bytes) per step; why the
// lookups are exact is told beside their tables in vector_code.hpp.  VBMI's
// byte permutes gather the first, second and third bases of 64 codons from the
// three 64-byte loads (two permutes each, as a permute reaches 128 bytes), and
// the 64 letters are exactly one register for the final permute.  On
// cache-resident inputs this is 1.6 to 2.2 times the AVX2 kernel's speed.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_AVX2

// GCC 12 warns that the undefined vector its own intrinsic headers start a
// broadcast or permute from (`__m512i __Y = __Y;`) may be used
// uninitialized: a false alarm inside the header, about a value every lane
// of the result overwrites.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/translate/translate.hpp"
#include "kernels/translate/vector_code.hpp"

namespace tavrin {

namespace {

// Base s of codon j is byte 3j + s of the block: from the first two loads
// when below 128 (a two-source permute), else from the third.
constexpr std::array<std::array<std::uint8_t, 64>, 3> GATHER = [] {
    std::array<std::array<std::uint8_t, 64>, 3> t{};
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t j = 0; j < 64; ++j) t[s][j] = static_cast<std::uint8_t>((3 * j + s) % 128);
    return t;
}();

constexpr std::array<std::uint64_t, 3> FROM_THIRD_LOAD = [] {
    std::array<std::uint64_t, 3> t{};
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t j = 0; j < 64; ++j)
            if (3 * j + s >= 128) t[s] |= std::uint64_t{1} << j;
    return t;
}();

}  // namespace
}  // namespace tavrin

TAVRIN_TARGET_BEGIN("avx512f,avx512bw,avx512vbmi")

namespace tavrin {

void translate_codons_avx512(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    constexpr std::size_t BLOCK = 64;
    // The last block is read back from the end, so it needs one whole block.
    if (codons < BLOCK) return translate_codons_avx2(in, codons, out);
    __m512i gather[3];
    for (std::size_t s = 0; s < 3; ++s) gather[s] = _mm512_loadu_si512(GATHER[s].data());
    const __m512i letters = _mm512_loadu_si512(vector_code::LETTERS.data());
    const __m512i nibble_base =
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(vector_code::NIBBLE_BASE.data())));
    const __m512i low_nibble = _mm512_set1_epi8(0x0F), low2 = _mm512_set1_epi8(3);
    const __m512i unknown = _mm512_set1_epi8(UNKNOWN_CODON);
    const auto block = [&](std::size_t codon) {
        const std::uint8_t *p = in + 3 * codon;
        const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64), c = _mm512_loadu_si512(p + 128);
        __mmask64 valid = ~__mmask64{0};
        __m512i index = _mm512_setzero_si512();
        for (std::size_t s = 0; s < 3; ++s) {
            __m512i x = _mm512_permutex2var_epi8(a, gather[s], b);
            x = _mm512_mask_permutexvar_epi8(x, FROM_THIRD_LOAD[s], gather[s], c);
            valid &= _mm512_cmpeq_epi8_mask(x, _mm512_shuffle_epi8(nibble_base, _mm512_and_si512(x, low_nibble)));
            // 16-bit shifts: the masks keep other bytes' bits out.
            index = _mm512_or_si512(_mm512_slli_epi16(index, 2), _mm512_and_si512(_mm512_srli_epi16(x, 1), low2));
        }
        _mm512_storeu_si512(out + codon, _mm512_mask_blend_epi8(valid, unknown, _mm512_permutexvar_epi8(index, letters)));
    };
    std::size_t i = 0;
    for (; i + BLOCK <= codons; i += BLOCK) block(i);
    // The last, partial block is redone over the final 64 codons; the letters
    // it writes again are the same.
    if (i < codons) block(codons - BLOCK);
}

}  // namespace tavrin

TAVRIN_TARGET_END

#endif  // TAVRIN_HAVE_AVX2
