// NEON reduction, 16 bytes per step.  The byte minus RANGE_START indexes the
// 32-entry table of vector_range.hpp; for a byte outside the range the index is
// 32 or more, and vqtbx2q then leaves the lane as it was: the byte itself.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_NEON

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/reduce/vector_range.hpp"

namespace tavrin {

bool reduce_residues_neon(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    constexpr std::size_t BLOCK = 16;
    if (n < BLOCK) return reduce_residues_portable(in, n, out);
    const uint8x16x2_t table = vld1q_u8_x2(vector_range::RANGE_TABLE.data());
    const uint8x16_t start = vdupq_n_u8(vector_range::RANGE_START);
    uint8x16_t seen = vdupq_n_u8(0);
    const auto block = [&](std::size_t at) {
        const uint8x16_t b = vld1q_u8(in + at);
        seen = vorrq_u8(seen, b);
        vst1q_u8(reinterpret_cast<std::uint8_t *>(out + at), vqtbx2q_u8(b, table, vsubq_u8(b, start)));
    };
    std::size_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) block(i);
    if (i < n) block(n - BLOCK);  // overlaps bytes already done; same result
    return vmaxvq_u8(seen) < 0x80;
}

}  // namespace tavrin

#endif  // TAVRIN_HAVE_NEON
