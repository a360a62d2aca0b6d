// k-mer windows to the IDs of a vocabulary (vocabulary.hpp), the way a
// language model takes them.  A window of A, C, G and T only is read as a number, two bits a base,
// computed from the one before; the vocabulary answers such numbers from a
// table (or from the number itself for the built-in set of all k-mers), and
// only the rare window with another byte in it is looked up by its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/records.hpp"
#include "engine/sequence.hpp"
#include "engine/vocabulary.hpp"

namespace tavrin::engine {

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

// Windows start at 0, stride, 2 * stride, ... while a whole window fits.
constexpr std::size_t window_count(std::size_t n, int k, std::size_t stride) noexcept {
    const auto width = static_cast<std::size_t>(k);
    return n < width ? 0 : (n - width) / stride + 1;
}

// The IDs of the windows of `seq` into out[0 .. window_count).  Letters are
// read as the other tools read them unless as_is.  A window the vocabulary
// has no ID for gets its unknown ID; when it has none, the start of the
// first such window is returned (and `out` is filled up to it), otherwise
// NO_WINDOW.
template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, int k, std::size_t stride, bool as_is, Bytes seq, Id *out);
// The same with the vocabulary's lookup for k taken once beforehand, for
// many sequences in a row.
template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, const KmerLookup &lookup, int k, std::size_t stride, bool as_is,
                     Bytes seq, Id *out);

}  // namespace tavrin::engine
