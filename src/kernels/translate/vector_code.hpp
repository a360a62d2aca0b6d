// Tables for the vector codon kernels, computed from NUC_CODE and the codon
// rule so that no vector path can drift from the portable one.
//
// Why they are exact: a byte codes exactly when it equals the one base letter
// that has its low nibble (A=1, C=3, T=4, G=7 are distinct), which one 16-entry
// lookup and one compare decide.  For the four letters, (b >> 1) & 3 is a
// distinct 2-bit code too, so the letter of a valid codon is a 64-entry table
// indexed by 16 * code1 + 4 * code2 + code3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/translate/genetic_code.hpp"

namespace tavrin::vector_code {

constexpr int code(int b) { return (b >> 1) & 3; }

constexpr std::array<std::uint8_t, 4> coding_bytes() {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b)
        if (NUC_CODE[static_cast<std::size_t>(b)] >= 0) bytes[n++] = static_cast<std::uint8_t>(b);
    return bytes;
}

// The coding byte with a given low nibble, or a byte that cannot have that
// nibble (so the compare fails).
inline constexpr std::array<std::uint8_t, 16> NIBBLE_BASE = [] {
    std::array<std::uint8_t, 16> t{};
    for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(i ^ 0x0F);
    for (auto b : coding_bytes()) t[b & 0x0F] = b;
    return t;
}();

// Letter by 16 * code(first) + 4 * code(second) + code(third).
inline constexpr std::array<std::uint8_t, 64> LETTERS = [] {
    std::array<std::uint8_t, 4> by_code{};
    for (auto b : coding_bytes()) by_code[static_cast<std::size_t>(code(b))] = b;
    std::array<std::uint8_t, 64> t{};
    for (std::size_t i = 0; i < 64; ++i)
        t[i] = static_cast<std::uint8_t>(codon_letter(by_code[i / 16], by_code[(i / 4) % 4], by_code[i % 4]));
    return t;
}();

constexpr bool codes_are_distinct() {
    const auto bytes = coding_bytes();
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j)
            if (code(bytes[i]) == code(bytes[j]) || (bytes[i] & 0x0F) == (bytes[j] & 0x0F)) return false;
    return true;
}
static_assert(codes_are_distinct(), "the nibble and 2-bit codes must tell the bases apart");
static_assert(LETTERS[static_cast<std::size_t>(16 * code('A') + 4 * code('T') + code('G'))] == 'M');

}  // namespace tavrin::vector_code
