// AVX2 codon translation, 32 codons (96 bytes) per step.
//
// Why it is exact: a byte codes exactly when it equals the one base letter that
// has its low nibble (A=1, C=3, T=4, G=7 are distinct), which one nibble
// lookup and one compare decide.  For the four letters, (b >> 1) & 3 is a
// distinct 2-bit code too, so the codon letter is a 64-entry table indexed by
// those codes.  Both tables are computed below from NUC_CODE and the codon rule,
// so they cannot drift from the portable path.
#include "kernels/simd.hpp"

#if TAVRIN_HAVE_AVX2

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/translate/genetic_code.hpp"

namespace tavrin {

namespace {

constexpr int vector_code(int b) { return (b >> 1) & 3; }

constexpr std::array<std::uint8_t, 4> coding_bytes() {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b)
        if (NUC_CODE[static_cast<std::size_t>(b)] >= 0) bytes[n++] = static_cast<std::uint8_t>(b);
    return bytes;
}

// The coding byte with a given low nibble, or a byte that cannot have that
// nibble (so the compare fails).
constexpr std::array<std::uint8_t, 16> NIBBLE_BASE = [] {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(i ^ 0x0F);
    for (auto b : coding_bytes()) t[b & 0x0F] = b;
    return t;
}();

// Letter by vector code: [first][4 * second + third].
constexpr std::array<std::array<std::uint8_t, 16>, 4> LETTERS = [] {
    std::array<std::uint8_t, 4> by_code{};
    for (auto b : coding_bytes()) by_code[static_cast<std::size_t>(vector_code(b))] = b;
    std::array<std::array<std::uint8_t, 16>, 4> t{};
    for (std::size_t i = 0; i < 64; ++i)
        t[i / 16][i % 16] = static_cast<std::uint8_t>(
            codon_letter(by_code[i / 16], by_code[(i / 4) % 4], by_code[i % 4]));
    return t;
}();

constexpr bool codes_are_distinct() {
    const auto bytes = coding_bytes();
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j)
            if (vector_code(bytes[i]) == vector_code(bytes[j]) ||
                (bytes[i] & 0x0F) == (bytes[j] & 0x0F))
                return false;
    return true;
}
static_assert(codes_are_distinct(), "the nibble and 2-bit codes must tell the bases apart");
static_assert(LETTERS[vector_code('A')][4 * vector_code('T') + vector_code('G')] == 'M');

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

#pragma GCC push_options
#pragma GCC target("avx2")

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
        nibble_base = both_lanes(NIBBLE_BASE.data());
        for (std::size_t i = 0; i < 4; ++i) letters[i] = both_lanes(LETTERS[i].data());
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

// Needs at least 32 codons: the last block is read back from the end.
void translate_codons_avx2(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    const Tables t;
    std::size_t i = 0;
    for (; i + 32 <= codons; i += 32) block32(t, in + 3 * i, out + i);
    // The last, partial block is redone over the final 32 codons; the letters
    // it writes again are the same.
    if (i < codons) block32(t, in + 3 * (codons - 32), out + codons - 32);
}

}  // namespace tavrin

#pragma GCC pop_options

#endif  // TAVRIN_HAVE_AVX2
