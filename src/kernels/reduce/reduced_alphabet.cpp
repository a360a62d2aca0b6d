/*
 * Maps residues to their reduced letters with the kernel picked for this CPU, and reports whether
 * the input was all ASCII.
 */
#include "kernels/reduce/reduced_alphabet.hpp"

#include "kernels/words.hpp"

namespace tavrin {

// Eight bytes a step: four pair lookups, one store, and the ASCII test as an
// OR of the words.
bool reduce_residues_portable(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load_le64(in + i);
        seen |= w;
        // Each 16 bits of w hold two neighbouring residues, and their result returns at the same
        // shift. The casts widen first, since a shift by 32 or 48 needs 64 bits.
        store_le64(out + i, std::uint64_t{REDUCED_PAIR[w & 0xFFFF]} |
                                std::uint64_t{REDUCED_PAIR[(w >> 16) & 0xFFFF]} << 16 |
                                std::uint64_t{REDUCED_PAIR[(w >> 32) & 0xFFFF]} << 32 |
                                std::uint64_t{REDUCED_PAIR[w >> 48]} << 48);
    }
    for (; i < n; ++i) {
        seen |= in[i];
        out[i] = static_cast<char>(reduce_residue(in[i]));
    }
    // Tail bytes were ORed into the lowest byte of seen, so this one mask covers them as well.
    return (seen & 0x8080808080808080u) == 0;
}

namespace {

constexpr Implementation<ReduceKernel> REDUCE_KERNELS[] = {
#if TAVRIN_HAVE_AVX2
    {"avx2", &reduce_residues_avx2, &cpu_has_avx2},
#endif
#if TAVRIN_HAVE_NEON
    {"neon", &reduce_residues_neon, &runs_everywhere},
#endif
    {"portable", &reduce_residues_portable, &runs_everywhere},
};

// Picked once at load; the table is constexpr, so it is ready by then.
const ReduceKernel reduce_kernel = reduce_kernels().chosen().run;

}  // namespace

Implementations<ReduceKernel> reduce_kernels() noexcept { return implementations(REDUCE_KERNELS); }

bool reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    return reduce_kernel(in, n, out);
}

}  // namespace tavrin
