// AVX2 codon translation, 32 codons (96 bytes) per step; why the lookups are
// exact is told beside their tables in vector_code.hpp.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_AVX2

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/translate/translate.hpp"
#include "kernels/translate/vector_code.hpp"

namespace tavrin {

namespace {

// Shuffles that gather byte s of every triplet from three 16-byte loads:
// DEINTERLEAVE[3 * s + r] picks from load r, 0x80 (zero) elsewhere.
constexpr std::array<std::array<std::uint8_t, 16>, 9> DEINTERLEAVE = [] {
    std::array<std::array<std::uint8_t, 16>, 9> t{};
    for (int s = 0; s < 3; ++s)
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 16; ++j) {
                const int src = 3 * j + s - 16 * r;
                t[static_cast<std::size_t>(3 * s + r)][static_cast<std::size_t>(j)] =
                    static_cast<std::uint8_t>(src >= 0 && src < 16 ? src : 0x80);
            }
    return t;
}();

}  // namespace
}  // namespace tavrin

TAVRIN_TARGET_BEGIN("avx2")

#include "kernels/avx2.hpp"

namespace tavrin {
namespace {

// Lane 0 reads codons 0..15 from in[0..47], lane 1 codons 16..31 from in[48..95].
inline __m256i load_pair(const std::uint8_t *in, std::size_t offset) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + offset));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 48 + offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

struct Tables {
    __m256i shuffle[9], nibble_base, letters[4], low2, low_nibble, unknown;
    Tables() {
        for (std::size_t i = 0; i < 9; ++i) shuffle[i] = both_lanes(DEINTERLEAVE[i].data());
        nibble_base = both_lanes(vector_code::NIBBLE_BASE.data());
        for (std::size_t i = 0; i < 4; ++i) letters[i] = both_lanes(vector_code::LETTERS.data() + 16 * i);
        low2 = _mm256_set1_epi8(3);
        low_nibble = _mm256_set1_epi8(0x0F);
        unknown = _mm256_set1_epi8(UNKNOWN_CODON);
    }
};

inline void block32(const Tables &t, const std::uint8_t *in, char *out) {
    const __m256i a = load_pair(in, 0), b = load_pair(in, 16), c = load_pair(in, 32);
    __m256i code[3], valid = _mm256_set1_epi8(-1);
    for (std::size_t s = 0; s < 3; ++s) {
        const __m256i x = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(a, t.shuffle[3 * s]),
                            _mm256_shuffle_epi8(b, t.shuffle[3 * s + 1])),
            _mm256_shuffle_epi8(c, t.shuffle[3 * s + 2]));
        const __m256i expected = _mm256_shuffle_epi8(t.nibble_base, _mm256_and_si256(x, t.low_nibble));
        valid = _mm256_and_si256(valid, _mm256_cmpeq_epi8(x, expected));
        code[s] = _mm256_and_si256(_mm256_srli_epi16(x, 1), t.low2);
    }
    // Low index from the second and third base; the first base picks one of
    // four 16-entry tables through the two bits of its code (blendv reads bit 7
    // of each byte; the 16-bit shifts move no other byte's bit there).
    const __m256i lo = _mm256_or_si256(_mm256_slli_epi16(code[1], 2), code[2]);
    const __m256i bit0 = _mm256_slli_epi16(code[0], 7), bit1 = _mm256_slli_epi16(code[0], 6);
    const __m256i l01 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t.letters[0], lo),
                                           _mm256_shuffle_epi8(t.letters[1], lo), bit0);
    const __m256i l23 = _mm256_blendv_epi8(_mm256_shuffle_epi8(t.letters[2], lo),
                                           _mm256_shuffle_epi8(t.letters[3], lo), bit0);
    const __m256i letters = _mm256_blendv_epi8(l01, l23, bit1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_blendv_epi8(t.unknown, letters, valid));
}

}  // namespace

void translate_codons_avx2(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    // Below one block the table set-up costs more than it saves; the last
    // block is read back from the end, so it needs one whole block anyway.
    if (codons < 32) return translate_codons_portable(in, codons, out);
    const Tables t;
    std::size_t i = 0;
    for (; i + 32 <= codons; i += 32) block32(t, in + 3 * i, out + i);
    // The last, partial block is redone over the final 32 codons; the letters
    // it writes again are the same.
    if (i < codons) block32(t, in + 3 * (codons - 32), out + codons - 32);
}

}  // namespace tavrin

TAVRIN_TARGET_END

#endif  // TAVRIN_HAVE_AVX2
