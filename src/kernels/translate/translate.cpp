#include "kernels/translate/translate.hpp"

#include <cstring>

#include "kernels/translate/genetic_code.hpp"
#include "kernels/words.hpp"

namespace tavrin {

namespace {

void codon_by_codon(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    for (std::size_t i = 0; i < codons; ++i, in += 3) out[i] = packed_codon_letter(in[0], in[1], in[2]);
}

}  // namespace

// Also the vector kernels' path for short runs, where setting up their tables
// costs more than it saves.  Eight codons a step, two per table lookup; each
// pair is read as one eight-byte word of which six bytes are used, so a step
// needs two bytes beyond its 24.
void translate_codons_portable(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    constexpr std::size_t STEP = 8;
    // The valid flags of the three pairs after their shifts into place.
    constexpr std::uint32_t ALL_VALID = std::uint32_t{BASE_PAIR_VALID} << 8 | std::uint32_t{BASE_PAIR_VALID} << 4 |
                                        std::uint32_t{BASE_PAIR_VALID};
    std::size_t i = 0;
    for (; 3 * (i + STEP) + 2 <= 3 * codons; i += STEP) {
        const std::uint8_t *p = in + 3 * i;
        std::uint32_t valid = ALL_VALID;
        std::uint32_t pair[STEP / 2];
        for (std::size_t j = 0; j < STEP / 2; ++j) {
            const std::uint64_t w = load_le64(p + 6 * j);
            const std::uint32_t x = std::uint32_t{BASE_PAIR_CODE[w & 0xFFFF]} << 8 |
                                    std::uint32_t{BASE_PAIR_CODE[(w >> 16) & 0xFFFF]} << 4 |
                                    std::uint32_t{BASE_PAIR_CODE[(w >> 32) & 0xFFFF]};
            valid &= x;
            pair[j] = x & ((1u << CODON_PAIR_BITS) - 1);
        }
        if (valid != ALL_VALID) {
            codon_by_codon(p, STEP, out + i);
            continue;
        }
        for (std::size_t j = 0; j < STEP / 2; ++j) std::memcpy(out + i + 2 * j, CODON_PAIR_LETTERS[pair[j]].data(), 2);
    }
    codon_by_codon(in + 3 * i, codons - i, out + i);
}

namespace {

constexpr Implementation<CodonKernel> CODON_KERNELS[] = {
#if TAVRIN_HAVE_AVX2
    {"avx512vbmi", &translate_codons_avx512, &cpu_has_avx512vbmi},
    {"avx2", &translate_codons_avx2, &cpu_has_avx2},
#endif
#if TAVRIN_HAVE_NEON
    {"neon", &translate_codons_neon, &runs_everywhere},
#endif
    {"portable", &translate_codons_portable, &runs_everywhere},
};

const CodonKernel codon_kernel = codon_kernels().chosen().run;

// No vector kernel takes fewer codons than this; short runs, the common case
// for reads, skip the indirect call.
constexpr std::size_t SHORT_RUN = 16;

}  // namespace

Implementations<CodonKernel> codon_kernels() noexcept { return implementations(CODON_KERNELS); }

void translate_codons(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    if (codons < SHORT_RUN)
        translate_codons_portable(in, codons, out);
    else
        codon_kernel(in, codons, out);
}

void translate_linear(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    const std::size_t full = n / 3;
    translate_codons(in, full, out);
    // The one or two trailing bytes are never looked at.
    if (n % 3 != 0) out[full] = GAP_LETTER;
}

void translate_bidi(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    const BidiLayout lay = bidi_layout(n);
    if (!lay.has_gap) {
        translate_codons(in, lay.letters, out);
        return;
    }
    // Head: codons 0..gap-1 from the first byte.  The n % 3 bytes after it fall
    // under the gap letter; the tail starts right after them and therefore ends
    // exactly at the last byte.
    const std::size_t head_bytes = 3 * lay.gap;
    translate_codons(in, lay.gap, out);
    out[lay.gap] = GAP_LETTER;
    translate_codons(in + head_bytes + n % 3, lay.letters - 1 - lay.gap, out + lay.gap + 1);
}

}  // namespace tavrin
