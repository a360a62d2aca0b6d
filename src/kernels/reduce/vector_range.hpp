// The part of the reduction table that the vector kernels look up.
//
// Why it is enough: every byte the reduction changes lies in 0x40..0x5F
// (checked below), so a byte outside that range is kept and one inside it is
// looked up in this 32-entry table by its offset from RANGE_START.  The table
// is computed from REDUCED_MAP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/reduce/reduced_alphabet.hpp"

namespace tavrin::vector_range {

inline constexpr std::uint8_t RANGE_START = 0x40;

constexpr bool changes_only_inside_range() {
    for (int b = 0; b < 256; ++b)
        if ((b < RANGE_START || b >= RANGE_START + 32) && reduce_residue(static_cast<std::uint8_t>(b)) != b)
            return false;
    return true;
}
static_assert(changes_only_inside_range());

inline constexpr std::array<std::uint8_t, 32> RANGE_TABLE = [] {
    std::array<std::uint8_t, 32> t{};
    for (std::size_t i = 0; i < 32; ++i) t[i] = reduce_residue(static_cast<std::uint8_t>(RANGE_START + i));
    return t;
}();

}  // namespace tavrin::vector_range
