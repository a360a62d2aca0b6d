#include "engine/records/sequence.hpp"

#include <cstring>

namespace tavrin::engine {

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
