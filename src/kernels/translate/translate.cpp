#include "kernels/translate/translate.hpp"

#include "kernels/simd.hpp"
#include "kernels/translate/genetic_code.hpp"

namespace tavrin {

#if TAVRIN_HAVE_AVX2
void translate_codons_avx2(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
#endif

namespace {

// Also the path for short runs, where setting up the vector tables costs more
// than it saves.
void translate_codons_portable(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    for (std::size_t i = 0; i < codons; ++i, in += 3) out[i] = packed_codon_letter(in[0], in[1], in[2]);
}

constexpr std::size_t VECTOR_MIN_CODONS = 32;

using CodonKernel = void (*)(const std::uint8_t *, std::size_t, char *) noexcept;
const CodonKernel codon_kernel =
    choose_kernel<CodonKernel>(&translate_codons_portable, TAVRIN_AVX2_KERNEL(translate_codons_avx2));

}  // namespace

void translate_codons(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    if (codons < VECTOR_MIN_CODONS)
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
