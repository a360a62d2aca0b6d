#include "engine/sequence.hpp"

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

Bytes SequenceReader::operator()(Bytes lines) {
    Bytes seq{lines.data, 0};
    int pieces = 0;
    for_each_line(lines, [&](const std::uint8_t *p, std::size_t n) {
        if (n == 0) return;
        if (pieces == 0) {
            seq = {p, n};
        } else {
            if (pieces == 1) scratch_.assign(seq.data, seq.data + seq.size);
            scratch_.insert(scratch_.end(), p, p + n);
        }
        ++pieces;
    });
    if (pieces > 1) seq = {scratch_.data(), scratch_.size()};
    if (as_is_ || !may_change_letters(seq.data, seq.size)) return seq;
    if (pieces <= 1) scratch_.assign(seq.data, seq.data + seq.size);
    return {scratch_.data(), read_as_peers(scratch_.data(), scratch_.size())};
}

Bytes SequenceReader::operator()(Bytes lines, Bytes carry) {
    if (carry.size == 0) return (*this)(lines);
    scratch_.assign(carry.data, carry.data + carry.size);
    for_each_line(lines, [&](const std::uint8_t *p, std::size_t n) { scratch_.insert(scratch_.end(), p, p + n); });
    if (as_is_) return {scratch_.data(), scratch_.size()};
    return {scratch_.data(), read_as_peers(scratch_.data(), scratch_.size())};
}

}  // namespace tavrin::engine
