// The genetic code: which bytes are nucleotides, the 64 codon letters and the
// rule that turns three bytes into one letter.  Both translations include this
// header; nothing else may hold a second copy of these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin {

// Only upper-case A, T, G and C code.  The order A, T, G, C (0..3) is the one
// CODON_TABLE is laid out in; it is neither alphabetical nor the customary TCAG.
inline constexpr std::array<std::int32_t, 256> NUC_CODE = [] {
    std::array<std::int32_t, 256> t{};
    for (auto &v : t) v = -1;
    t['A'] = 0;
    t['T'] = 1;
    t['G'] = 2;
    t['C'] = 3;
    return t;
}();

// Standard genetic code (NCBI table 1), '*' for the stop codons TAA, TAG, TGA.
// Index 16*c1 + 4*c2 + c3 with the codes of NUC_CODE.
// clang-format off
inline constexpr std::array<char, 64> CODON_TABLE = {
//   third:  A    T    G    C       first second
            'K', 'N', 'K', 'N',  // A     A
            'I', 'I', 'M', 'I',  // A     T
            'R', 'S', 'R', 'S',  // A     G
            'T', 'T', 'T', 'T',  // A     C
            '*', 'Y', '*', 'Y',  // T     A
            'L', 'F', 'L', 'F',  // T     T
            '*', 'C', 'W', 'C',  // T     G
            'S', 'S', 'S', 'S',  // T     C
            'E', 'D', 'E', 'D',  // G     A
            'V', 'V', 'V', 'V',  // G     T
            'G', 'G', 'G', 'G',  // G     G
            'A', 'A', 'A', 'A',  // G     C
            'Q', 'H', 'Q', 'H',  // C     A
            'L', 'L', 'L', 'L',  // C     T
            'R', 'R', 'R', 'R',  // C     G
            'P', 'P', 'P', 'P',  // C     C
};
// clang-format on

inline constexpr char UNKNOWN_CODON = 'X';  // a codon holding any non-coding byte
inline constexpr char GAP_LETTER = '_';     // incomplete codon / where two frames meet

namespace detail {
constexpr bool codon_table_matches(const char *s) {
    for (std::size_t i = 0; i < CODON_TABLE.size(); ++i)
        if (CODON_TABLE[i] != s[i]) return false;
    return s[CODON_TABLE.size()] == '\0';
}
constexpr int coding_bytes() {
    int n = 0;
    for (auto v : NUC_CODE) n += v >= 0;
    return n;
}
}  // namespace detail

static_assert(detail::coding_bytes() == 4, "exactly A, T, G, C code");
static_assert(detail::codon_table_matches(
                  "KNKNIIMIRSRSTTTT*Y*YLFLF*CWCSSSSEDEDVVVVGGGGAAAAQHQHLLLLRRRRPPPP"),
              "codon table layout");

// The codon rule.  All three bytes are looked up every time; any -1 gives 'X'.
constexpr char codon_letter(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) noexcept {
    const std::int32_t c1 = NUC_CODE[b0], c2 = NUC_CODE[b1], c3 = NUC_CODE[b2];
    if (c1 < 0 || c2 < 0 || c3 < 0) return UNKNOWN_CODON;
    return CODON_TABLE[static_cast<std::size_t>(16 * c1 + 4 * c2 + c3)];
}

static_assert(codon_letter('A', 'T', 'G') == 'M' && codon_letter('T', 'G', 'A') == '*' &&
              codon_letter('a', 'T', 'G') == 'X' && codon_letter('A', 'T', 0xC3) == 'X');

// The same rule as two small lookups without branches, for the scalar loops:
// each byte's 3-bit class (its code, or 4 for a non-coding byte) and a 512-entry
// letter table over three packed classes, both computed from the rule above.
inline constexpr std::array<std::uint8_t, 256> BYTE_CLASS = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        t[b] = static_cast<std::uint8_t>(NUC_CODE[b] >= 0 ? NUC_CODE[b] : 4);
    return t;
}();

inline constexpr std::array<char, 512> PACKED_CODON_LETTER = [] {
    // A byte of each class: the base with that code, and a non-coding byte.
    std::array<std::uint8_t, 5> representative{};
    for (std::size_t b = 0; b < 256; ++b) representative[BYTE_CLASS[b]] = static_cast<std::uint8_t>(b);
    std::array<char, 512> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::size_t c1 = i >> 6, c2 = (i >> 3) & 7, c3 = i & 7;
        t[i] = c1 > 4 || c2 > 4 || c3 > 4
                   ? UNKNOWN_CODON  // unreachable
                   : codon_letter(representative[c1], representative[c2], representative[c3]);
    }
    return t;
}();

constexpr char packed_codon_letter(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) noexcept {
    return PACKED_CODON_LETTER[static_cast<std::size_t>(BYTE_CLASS[b0] << 6 | BYTE_CLASS[b1] << 3 |
                                                        BYTE_CLASS[b2])];
}

static_assert(packed_codon_letter('A', 'T', 'G') == 'M' && packed_codon_letter('T', 'A', 'G') == '*' &&
              packed_codon_letter('N', 'T', 'G') == 'X' && packed_codon_letter('C', 'C', 0xFF) == 'X');

// Two codons per lookup, for long runs of clean bases.  BASE_PAIR_CODE maps two
// bytes (the first in the low byte of the index) that both code to their four
// code bits and BASE_PAIR_VALID; every other pair of bytes maps to zero.  Six
// bytes are three such pairs, whose code bits, shifted into place, index
// CODON_PAIR_LETTERS.  The flag sits so high that it stays above those twelve
// bits after any of the shifts, so one test per block tells whether all its
// bytes code, and only bytes that do reach the letter table; a block with any
// other byte goes through the rule above.
inline constexpr std::uint16_t BASE_PAIR_VALID = 0x8000;
inline constexpr unsigned CODON_PAIR_BITS = 12;

inline constexpr std::array<std::uint16_t, 65536> BASE_PAIR_CODE = [] {
    std::array<std::uint16_t, 65536> t{};
    for (std::size_t first = 0; first < 256; ++first)
        for (std::size_t second = 0; second < 256; ++second)
            if (NUC_CODE[first] >= 0 && NUC_CODE[second] >= 0)
                t[first | second << 8] =
                    static_cast<std::uint16_t>(BASE_PAIR_VALID | NUC_CODE[first] << 2 | NUC_CODE[second]);
    return t;
}();

inline constexpr std::array<std::array<char, 2>, 4096> CODON_PAIR_LETTERS = [] {
    std::array<std::uint8_t, 4> base{};  // the byte with each code
    for (std::size_t b = 0; b < 256; ++b)
        if (NUC_CODE[b] >= 0) base[static_cast<std::size_t>(NUC_CODE[b])] = static_cast<std::uint8_t>(b);
    const auto letter = [&](std::size_t codon) {
        return codon_letter(base[codon >> 4], base[(codon >> 2) & 3], base[codon & 3]);
    };
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {letter(i >> 6), letter(i & 63)};
    return t;
}();

static_assert(CODON_PAIR_LETTERS[(BASE_PAIR_CODE['A' | 'T' << 8] << 8 | BASE_PAIR_CODE['G' | 'T' << 8] << 4 |
                                  BASE_PAIR_CODE['A' | 'A' << 8]) &
                                 ((1u << CODON_PAIR_BITS) - 1)][1] == '*');

}  // namespace tavrin
