// NEON codon translation, 16 codons (48 bytes) per step; why the lookups are
// exact is told beside their tables in vector_code.hpp.  vld3q splits the 48
// bytes into first, second and third bases; the 64 letters fit one four-register
// table lookup, and vqtbx4q leaves a lane untouched for an index of 64 or more,
// which is where a codon with a non-coding byte is sent so that it keeps 'X'.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/translate/translate.hpp"
#include "kernels/translate/vector_code.hpp"

namespace tavrin {

void translate_codons_neon(const std::uint8_t *in, std::size_t codons, char *out) noexcept {
    constexpr std::size_t BLOCK = 16;
    // The last block is read back from the end, so it needs one whole block.
    if (codons < BLOCK) return translate_codons_portable(in, codons, out);
    const uint8x16x4_t letters = vld1q_u8_x4(vector_code::LETTERS.data());
    const uint8x16_t nibble_base = vld1q_u8(vector_code::NIBBLE_BASE.data());
    const uint8x16_t low_nibble = vdupq_n_u8(0x0F), low2 = vdupq_n_u8(3);
    const uint8x16_t out_of_table = vdupq_n_u8(64), unknown = vdupq_n_u8(UNKNOWN_CODON);
    const auto block = [&](std::size_t codon) {
        const uint8x16x3_t bases = vld3q_u8(in + 3 * codon);
        uint8x16_t valid = vdupq_n_u8(0xFF), index = vdupq_n_u8(0);
        for (int s = 0; s < 3; ++s) {
            const uint8x16_t b = bases.val[s];
            valid = vandq_u8(valid, vceqq_u8(b, vqtbl1q_u8(nibble_base, vandq_u8(b, low_nibble))));
            index = vorrq_u8(vshlq_n_u8(index, 2), vandq_u8(vshrq_n_u8(b, 1), low2));
        }
        index = vorrq_u8(index, vbicq_u8(out_of_table, valid));
        vst1q_u8(reinterpret_cast<std::uint8_t *>(out + codon), vqtbx4q_u8(unknown, letters, index));
    };
    std::size_t i = 0;
    for (; i + BLOCK <= codons; i += BLOCK) block(i);
    // The last, partial block is redone over the final 16 codons; the letters
    // it writes again are the same.
    if (i < codons) block(codons - BLOCK);
}

}  // namespace tavrin

#endif  // TAVRIN_HAVE_NEON
