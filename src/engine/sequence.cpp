#include "engine/sequence.hpp"

#include <cstring>

#include "kernels/words.hpp"

namespace tavrin::engine {

bool may_change_letters(const std::uint8_t *data, std::size_t n) noexcept {
    std::uint64_t flags = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load_le64(data + i);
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
        b = static_cast<std::uint8_t>(b - (static_cast<std::uint8_t>(b - 'a') < 26 ? 0x20 : 0));
        b = b == 'U' ? static_cast<std::uint8_t>('T') : b;
        dropped |= static_cast<std::uint8_t>(dropped_in_sequence(b));
        data[i] = b;
    }
    return dropped != 0;
}

Bytes SequenceReader::operator()(Bytes lines) { return (*this)(lines, {nullptr, 0}); }

Bytes SequenceReader::operator()(Bytes lines, Bytes carry) {
    // A sequence on one line (reads, FASTQ), nothing carried, letters that
    // stay as they are: used where it lies.
    if (carry.size == 0) {
        if (lines.size == 0) return lines;  // (its pointer may be null, which memchr may not be given)
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(lines.data, '\n', lines.size));
        if (nl == nullptr || nl + 1 == lines.data + lines.size) {
            const Bytes only{lines.data, nl == nullptr ? lines.size : detail::line_length(lines.data, nl)};
            if (as_is_ || !may_change_letters(only.data, only.size)) return only;
        }
    }
    // Otherwise the lines joined here (libc's memchr and memcpy are fast on
    // lines of a few dozen bytes), then the letters read in one pass over
    // the whole: a pass a line would spend as much on each line's last
    // bytes as on the rest.
    scratch_.clear();
    scratch_.room(carry.size + lines.size);
    auto *to = reinterpret_cast<std::uint8_t *>(scratch_.data());
    if (carry.size > 0) std::memcpy(to, carry.data, carry.size);
    std::size_t size = carry.size;
    for_each_line(lines, [&](const std::uint8_t *p, std::size_t n) {
        std::memcpy(to + size, p, n);
        size += n;
    });
    if (as_is_) return {to, size};
    return {to, map_as_peers(to, size) ? read_as_peers(to, size) : size};
}

}  // namespace tavrin::engine
