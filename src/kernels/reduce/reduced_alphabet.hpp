// Reduction of amino-acid letters to residue classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

inline bool reduce_residues_portable(const std::uint8_t *in, std::size_t n, char *out) noexcept {
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        seen |= in[i];
        out[i] = static_cast<char>(reduce_residue(in[i]));
    }
    return seen < 0x80;
}

// Writes the n reduced bytes and returns whether the input was all ASCII (and
// so, therefore, is the output), found in the same pass.
bool reduce_residues(const std::uint8_t *in, std::size_t n, char *out) noexcept;

}  // namespace tavrin
