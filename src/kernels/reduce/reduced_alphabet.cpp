#include "kernels/reduce/reduced_alphabet.hpp"

#include "kernels/simd.hpp"

namespace tavrin {

#if TAVRIN_HAVE_AVX2
bool reduce_residues_avx2(const std::uint8_t *in, std::size_t n, char *out) noexcept;
#endif

namespace {

using ReduceKernel = bool (*)(const std::uint8_t *, std::size_t, char *) noexcept;
const ReduceKernel reduce_kernel =
    choose_kernel<ReduceKernel>(&reduce_residues_portable, TAVRIN_AVX2_KERNEL(reduce_residues_avx2));

}  // namespace

bool reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    return reduce_kernel(in, n, out);
}

}  // namespace tavrin
