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

unsigned copy_as_peers(const std::uint8_t *in, std::size_t n, std::uint8_t *out) noexcept {
    unsigned dropped = 0, line_break = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = in[i];
        b = static_cast<std::uint8_t>(b - (static_cast<std::uint8_t>(b - 'a') < 26 ? 0x20 : 0));
        b = b == 'U' ? static_cast<std::uint8_t>('T') : b;
        dropped |= static_cast<unsigned>(dropped_in_sequence(b));
        line_break |= static_cast<unsigned>(b == '\n');
        out[i] = b;
    }
    return (dropped != 0 ? PEER_DROPPED : 0) | (line_break != 0 ? PEER_LINE_BREAK : 0);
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
    // Otherwise put together here, the letters read on the way.
    scratch_.clear();
    scratch_.room(carry.size + lines.size);
    auto *to = reinterpret_cast<std::uint8_t *>(scratch_.data());
    std::size_t size = 0;
    unsigned met = 0;
    if (as_is_) {
        if (carry.size > 0) std::memcpy(to, carry.data, carry.size);
        size = carry.size;
        for_each_line(lines, [&](const std::uint8_t *p, std::size_t n) {
            std::memcpy(to + size, p, n);
            size += n;
        });
        return {to, size};
    }
    met = copy_as_peers(carry.data, carry.size, to);
    size = carry.size;
    // Lines of one width, as FASTA mostly has: the next line is taken to be
    // as long as the last, which its copy confirms (no line break in it, one
    // right after), so that no search for the line break is made.
    const std::uint8_t *p = lines.data, *end = lines.data + lines.size;
    std::size_t width = 0;  // of the last line, its line break included
    while (p < end) {
        if (width > 0 && width <= static_cast<std::size_t>(end - p) && p[width - 1] == '\n') {
            const unsigned line = copy_as_peers(p, width - 1, to + size);
            if ((line & PEER_LINE_BREAK) == 0) {
                met |= line;
                size += detail::line_length(p, p + width - 1);
                p += width;
                continue;
            }
        }
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const std::uint8_t *line_end = nl == nullptr ? end : nl;
        const std::size_t n = nl == nullptr ? static_cast<std::size_t>(end - p) : detail::line_length(p, nl);
        met |= copy_as_peers(p, n, to + size);
        size += n;
        width = nl == nullptr ? 0 : static_cast<std::size_t>(nl + 1 - p);
        p = nl == nullptr ? end : line_end + 1;
    }
    return {to, (met & PEER_DROPPED) != 0 ? read_as_peers(to, size) : size};
}

}  // namespace tavrin::engine
