#include "kernels/reduce/reduced_alphabet.hpp"

namespace tavrin {

void reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(reduce_residue(in[i]));
}

}  // namespace tavrin
