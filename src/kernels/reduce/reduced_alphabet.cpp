#include "kernels/reduce/reduced_alphabet.hpp"

#include "kernels/simd.hpp"

namespace tavrin {

#if TAVRIN_HAVE_AVX2
void reduce_residues_avx2(const std::uint8_t *in, std::size_t n, char *out) noexcept;
#endif

namespace {

void reduce_residues_portable(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(reduce_residue(in[i]));
}

using ReduceKernel = void (*)(const std::uint8_t *, std::size_t, char *) noexcept;

const ReduceKernel reduce_kernel = [] {
#if TAVRIN_HAVE_AVX2
    if (cpu_has_avx2()) return &reduce_residues_avx2;
#endif
    return &reduce_residues_portable;
}();

}  // namespace

void reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept { reduce_kernel(in, n, out); }

}  // namespace tavrin
