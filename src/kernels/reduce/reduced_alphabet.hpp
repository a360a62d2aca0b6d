// Reduction of amino-acid letters to residue classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace tavrin {

// Entry 0 leaves the byte as it is; any other entry replaces it.  The table
// covers exactly what the translations can emit: the twenty amino acids, '*',
// 'X' and '_'.  Lower case is never reduced.
inline constexpr std::array<std::uint8_t, 256> REDUCED_MAP = [] {
    std::array<std::uint8_t, 256> t{};
    t['A'] = 'l'; t['I'] = 'l'; t['L'] = 'l'; t['V'] = 'l';  // aliphatic
    t['C'] = 's'; t['M'] = 's';                              // sulphur
    t['D'] = 'c'; t['E'] = 'c';                              // acidic
    t['H'] = 'b'; t['K'] = 'b'; t['R'] = 'b';                // basic
    t['N'] = 'm'; t['Q'] = 'm';                              // amides
    t['S'] = 'h'; t['T'] = 'h';                              // hydroxyl
    // Kept as themselves: structurally singular residues and the markers.
    t['F'] = 'F'; t['G'] = 'G'; t['P'] = 'P'; t['W'] = 'W'; t['Y'] = 'Y';
    t['X'] = 'X'; t['*'] = '*'; t['_'] = '_';
    return t;
}();

namespace detail {
constexpr bool reduced_map_is_ascii_only() {
    int mapped = 0;
    for (std::size_t b = 0; b < REDUCED_MAP.size(); ++b) {
        if (REDUCED_MAP[b] == 0) continue;
        ++mapped;
        if (b >= 0x80 || REDUCED_MAP[b] >= 0x80) return false;
    }
    return mapped == 23;
}
}  // namespace detail
// Only ASCII is ever replaced, and only by ASCII, so the output is valid UTF-8
// exactly when the input is.
static_assert(detail::reduced_map_is_ascii_only());

constexpr std::uint8_t reduce_residue(std::uint8_t b) noexcept {
    const std::uint8_t e = REDUCED_MAP[b];
    return e != 0 ? e : b;
}

// Two bytes at a time, for the portable loop: index first | second << 8, value
// reduced first | reduced second << 8.  128 KiB, of which a protein touches a
// few dozen lines.
inline constexpr std::array<std::uint16_t, 65536> REDUCED_PAIR = [] {
    std::array<std::uint8_t, 256> reduced{};
    for (std::size_t b = 0; b < 256; ++b) reduced[b] = reduce_residue(static_cast<std::uint8_t>(b));
    std::array<std::uint16_t, 65536> t{};
    for (std::size_t second = 0; second < 256; ++second) {
        const auto high = static_cast<std::uint16_t>(reduced[second] << 8);
        for (std::size_t first = 0; first < 256; ++first) t[second << 8 | first] = high | reduced[first];
    }
    return t;
}();

// Writes the n reduced bytes and returns whether the input was all ASCII (and
// so, therefore, is the output), found in the same pass; by the best
// implementation this CPU runs.
bool reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept;

// The implementations behind reduce_residues; each takes any length.
using ReduceKernel = bool (*)(const std::uint8_t *in, std::size_t n, char *out) noexcept;
bool reduce_residues_portable(const std::uint8_t *in, std::size_t n, char *out) noexcept;
#if TAVRIN_HAVE_AVX2
bool reduce_residues_avx2(const std::uint8_t *in, std::size_t n, char *out) noexcept;
#endif
#if TAVRIN_HAVE_NEON
bool reduce_residues_neon(const std::uint8_t *in, std::size_t n, char *out) noexcept;
#endif
Implementations<ReduceKernel> reduce_kernels() noexcept;

}  // namespace tavrin
