// Nucleotide-to-amino-acid translation over plain bytes.  Callers size the
// output with the *_length functions and hand in a buffer of exactly that many
// bytes; every byte of it is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace tavrin {

// Letters for `codons` consecutive codons starting at `in` (3 * codons bytes),
// by the best implementation this CPU runs.
void translate_codons(const std::uint8_t *in, std::size_t codons, char *out) noexcept;

// The implementations behind translate_codons; each takes any count.
using CodonKernel = void (*)(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
void translate_codons_portable(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
#if TAVRIN_HAVE_AVX2
void translate_codons_avx2(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
void translate_codons_avx512(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
#endif
#if TAVRIN_HAVE_NEON
void translate_codons_neon(const std::uint8_t *in, std::size_t codons, char *out) noexcept;
#endif
Implementations<CodonKernel> codon_kernels() noexcept;

// One letter per complete triplet from the first byte, plus one gap letter for
// a trailing incomplete triplet: ceil(n / 3) letters.
constexpr std::size_t linear_length(std::size_t n) noexcept { return n / 3 + (n % 3 != 0); }
void translate_linear(const std::uint8_t *in, std::size_t n, char *out) noexcept;

// Bidirectional framing: when n is not a multiple of three, a head of G codons
// is read from the start, the rest in the frame that ends at the last byte, and
// the gap letter at index G stands for the n % 3 bytes in between.  The gap
// sits near the middle of short sequences and never later than letter 4, so
// both ends are in frame however long the sequence is.
struct BidiLayout {
    std::size_t letters;  // ceil(n / 3)
    std::size_t gap;      // index of the gap letter (meaningless when !has_gap)
    bool has_gap;
};
constexpr BidiLayout bidi_layout(std::size_t n) noexcept {
    return {linear_length(n), std::min<std::size_t>(n / 6, 4), n % 3 != 0};
}
void translate_bidi(const std::uint8_t *in, std::size_t n, char *out) noexcept;

static_assert(bidi_layout(23).gap == 3 && bidi_layout(25).gap == 4 && bidi_layout(26).gap == 4 &&
              bidi_layout(31).gap == 4 && bidi_layout(100).gap == 4 && bidi_layout(13).gap == 2 &&
              bidi_layout(5).gap == 0 && bidi_layout(7).gap == 1);

}  // namespace tavrin
