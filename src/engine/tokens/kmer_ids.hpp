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

#include "engine/base/alphabet.hpp"
#include "engine/tokens/vocabulary.hpp"

namespace tavrin::engine {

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
