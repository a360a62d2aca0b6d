// The letters of sequences, in one place: how the other tools read them,
// the two-bit codes of the bases, and their complements.  Everything above
// reads letters through these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/base/bytes.hpp"

namespace tavrin::engine {

// Sequence letters as the other tools read them: every lower-case letter as
// upper case (soft-masked N and IUPAC codes included, so that a vocabulary
// holding them finds them), U and u as T.  Every other byte is kept, and
// spaces and tabs are dropped by the caller.
inline constexpr std::array<std::uint8_t, 256> PEER_LETTERS = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = static_cast<std::uint8_t>(b);
    for (std::size_t b = 'a'; b <= 'z'; ++b) t[b] = static_cast<std::uint8_t>(b - 'a' + 'A');
    t['u'] = 'T'; t['U'] = 'T';
    return t;
}();

constexpr bool dropped_in_sequence(std::uint8_t b) noexcept { return b == ' ' || b == '\t'; }

// False only when no byte of the sequence would be changed or dropped: none
// is 0x61 or above (lower case, and every non-ASCII byte), 0x20 or below
// (space, tab) or 'U'.  Eight bytes a step; most sequences are upper case.
bool may_change_letters(const std::uint8_t *data, std::size_t n) noexcept;

// The sequence read as the other tools read it, in place; returns its new length.
std::size_t read_as_peers(std::uint8_t *data, std::size_t n) noexcept;

// The letters of data read as the other tools read them, in place, spaces
// and tabs kept; whether there were any (for read_as_peers to drop).
// Arithmetic rather than a table, so that the compiler makes vector code of
// it: soft-masked genomes are half lower case.
bool map_as_peers(std::uint8_t *data, std::size_t n) noexcept;

// Base codes in the order the k-mers sort in, so that the number of a k-mer
// is its rank: A, C, G, T are 0 to 3.  Every other byte has the NOT_A_BASE
// bit, and says what it is besides, so that a sequence whose only other
// byte is N (an assembly's gaps) has its N's found by memchr: N is 4, n read
// as N 4 | LOWER_N, anything else 4 | OTHER_THAN_N.  (A code of 4 or more
// only changes the numbers of the windows that hold it: the low 2k bits of a
// number are its last k codes times powers of 4.)
constexpr std::uint8_t NOT_A_BASE = 4, OTHER_THAN_N = 8, LOWER_N = 16;
constexpr bool is_other(std::uint8_t code) noexcept { return code >= NOT_A_BASE; }
inline constexpr std::array<std::uint8_t, 256> BASE_CODE_AS_IS = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto &c : t) c = NOT_A_BASE | OTHER_THAN_N;
    t['A'] = 0; t['C'] = 1; t['G'] = 2; t['T'] = 3;
    t['N'] = NOT_A_BASE;
    return t;
}();
// The same for letters read as the other tools read them (PEER_LETTERS).
inline constexpr std::array<std::uint8_t, 256> BASE_CODE_READ = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = BASE_CODE_AS_IS[PEER_LETTERS[b]];
    t['n'] = NOT_A_BASE | LOWER_N;
    return t;
}();

// The complement of a base, IUPAC codes included (R and Y, K and M, B and
// V, D and H each other's; S, W and N their own), in either case; every
// other byte is kept.
inline constexpr std::array<std::uint8_t, 256> COMPLEMENT = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = static_cast<std::uint8_t>(b);
    const char *pairs[] = {"AT", "UA", "CG", "RY", "KM", "BV", "DH"};
    for (const char *p : pairs) {
        const auto a = static_cast<std::uint8_t>(p[0]), b = static_cast<std::uint8_t>(p[1]);
        if (a != 'U') t[b] = a;
        t[a] = b;
        t[a | 0x20] = static_cast<std::uint8_t>(b | 0x20);
        if (a != 'U') t[b | 0x20] = static_cast<std::uint8_t>(a | 0x20);
    }
    return t;
}();

// The reverse complement of seq into out (seq.size bytes; out may not overlap seq).
void reverse_complement(Bytes seq, std::uint8_t *out) noexcept;
// The same in place.
void reverse_complement(std::uint8_t *data, std::size_t n) noexcept;

}  // namespace tavrin::engine
