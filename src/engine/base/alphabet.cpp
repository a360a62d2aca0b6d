/*
 * Tests, normalises and complements sequence letters. A sequence can be screened by
 * may_change_letters, rewritten by map_as_peers and, if that reports a space or tab, compacted by
 * read_as_peers; reading letters twice changes nothing more.
 */
#include "engine/base/alphabet.hpp"

#include <algorithm>

#include "kernels/words.hpp"

namespace tavrin::engine {

bool may_change_letters(const std::uint8_t *data, std::size_t n) noexcept {
    std::uint64_t flags = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load_le64(data + i);
        // The XOR turns a 'U' lane into zero. Only the top bit of each lane counts, so flags
        // gather over all words and are masked once.
        flags |= lanes_at_least(w, 0x61) | ~lanes_at_least(w, 0x21) | ~nonzero_lanes(w ^ ('U' * LANE_ONES));
    }
    if ((flags & LANE_TOPS) != 0) return true;
    for (; i < n; ++i)
        if (data[i] >= 0x61 || data[i] <= 0x20 || data[i] == 'U') return true;
    return false;
}

std::size_t read_as_peers(std::uint8_t *data, std::size_t n) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = data[i];
        if (dropped_in_sequence(b)) continue;
        // kept never passes i, so no unread byte is overwritten: "a cU" becomes "ACT", length 3.
        data[kept++] = PEER_LETTERS[b];
    }
    return kept;
}

bool map_as_peers(std::uint8_t *data, std::size_t n) noexcept {
    // A byte-wide flag: a wider one would have the vector code widen every
    // lane to gather it.
    std::uint8_t dropped = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        // Unsigned wrap leaves only 'a' to 'z' below 26. 'u' becomes 'U' here, so the 'U' test
        // must follow.
        b = static_cast<std::uint8_t>(b - (static_cast<std::uint8_t>(b - 'a') < 26 ? 0x20 : 0));
        b = b == 'U' ? static_cast<std::uint8_t>('T') : b;
        dropped |= static_cast<std::uint8_t>(dropped_in_sequence(b));
        data[i] = b;
    }
    return dropped != 0;
}

void reverse_complement(Bytes seq, std::uint8_t *out) noexcept {
    for (std::size_t i = 0; i < seq.size; ++i) out[seq.size - 1 - i] = COMPLEMENT[seq.data[i]];
}

void reverse_complement(std::uint8_t *data, std::size_t n) noexcept {
    // One pass from both ends.
    for (std::size_t i = 0, j = n; i + 1 < j; ++i, --j) {
        // Both are read before either is written. With n = 5 the pairs are 0 and 4, 1 and 3; byte
        // 2 is left for after the loop.
        const std::uint8_t a = data[i], b = data[j - 1];
        data[i] = COMPLEMENT[b];
        data[j - 1] = COMPLEMENT[a];
    }
    if (n % 2 == 1) data[n / 2] = COMPLEMENT[data[n / 2]];
}

}  // namespace tavrin::engine
