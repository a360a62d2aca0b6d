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

const ByteKernel reduce_kernel =
    choose_kernel(&reduce_residues_portable, TAVRIN_AVX2_KERNEL(reduce_residues_avx2));

}  // namespace

void reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept { reduce_kernel(in, n, out); }

}  // namespace tavrin
