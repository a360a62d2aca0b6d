#include "engine/records/records.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/alphabet.hpp"
#include "kernels/words.hpp"

namespace tavrin::engine {

void BlockCutter::append(const std::uint8_t *data, std::size_t size) {
    const std::size_t from = buf_.size();
    buf_.put(data, size);
    scan(from);
}

void BlockCutter::scan(std::size_t from) {
    if (format_ == Format::fasta)
        scan_fasta(from);
    else
        scan_fastq();
}

namespace {

// The last `byte` in [begin, end), or nullptr.
const std::uint8_t *find_last(const std::uint8_t *begin, const std::uint8_t *end, std::uint8_t byte) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return static_cast<const std::uint8_t *>(memrchr(begin, byte, static_cast<std::size_t>(end - begin)));
#else
    for (const std::uint8_t *p = end; p > begin;)
        if (*--p == byte) return p;
    return nullptr;
#endif
}

// The last '>' in [begin, end) that starts a line, given that begin[-1] is a
// byte of the buffer; nullptr when there is none.  From the end backwards:
// the last record start is usually a line or two from the end.
const std::uint8_t *last_record_start(const std::uint8_t *begin, const std::uint8_t *end) {
    while (end > begin) {
        const std::uint8_t *p = find_last(begin, end, '>');
        if (p == nullptr) return nullptr;
        if (p[-1] == '\n') return p;
        end = p;
    }
    return nullptr;
}

// Line breaks in [p, end), eight bytes a step: each '\n' becomes a 1 in its
// byte lane, and the lanes are summed every 255 words, before one can overflow.
std::size_t count_line_breaks(const std::uint8_t *p, const std::uint8_t *end) {
    std::size_t n = 0;
    while (end - p >= 8) {
        std::uint64_t lanes = 0;
        for (int i = 0; i < 255 && end - p >= 8; ++i, p += 8)
            lanes += (~nonzero_lanes(load_le64(p) ^ ('\n' * LANE_ONES)) >> 7) & LANE_ONES;
        constexpr std::uint64_t EVEN = 0x00FF00FF00FF00FFu, PAIRS = 0x0001000100010001u;
        const std::uint64_t pairs = (lanes & EVEN) + ((lanes >> 8) & EVEN);  // four sums of up to 510
        n += static_cast<std::size_t>((pairs * PAIRS) >> 48);                // their sum, up to 2040
    }
    for (; p < end; ++p) n += *p == '\n';
    return n;
}

}  // namespace

// A record ends where the next one starts: at a '>' right after a '\n'.  Only
// the new bytes are looked at, so a record many blocks long costs one pass.
void BlockCutter::scan_fasta(std::size_t from) {
    const auto *base = reinterpret_cast<const std::uint8_t *>(buf_.data());
    const std::uint8_t *start = base + (from > 0 ? from : 1);  // the first byte starts the first record
    const std::uint8_t *found = last_record_start(start, base + buf_.size());
    if (found != nullptr) cut_ = static_cast<std::size_t>(found - base);
}

// Four lines to a record, counted from the front: the line breaks of the new
// bytes are counted, and the last record end is found by stepping back over
// the lines after it.  A record that is all blank lines may be the blank end
// of the file, so the cut does not go past one: the last block alone decides
// what blank lines at the end of the input are.
void BlockCutter::scan_fastq() {
    const auto *base = reinterpret_cast<const std::uint8_t *>(buf_.data());
    const std::uint8_t *end = base + buf_.size();
    const std::size_t new_lines = count_line_breaks(base + scanned_, end);
    scanned_ = buf_.size();
    if (new_lines == 0) return;  // a long line going on: nothing new ends
    lines_ += new_lines;
    if (lines_ < 4) return;
    // Back to the end of the last complete line, then over the lines of the
    // unfinished record.
    const std::uint8_t *p = find_last(base, end, '\n') + 1;
    for (std::size_t i = lines_ % 4; i > 0; --i) p = detail::line_before(base, p);
    for (std::size_t records = lines_ / 4; records > cut_records_; --records) {
        const std::uint8_t *record_end = p;
        bool text = false;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t *start = detail::line_before(base, p);
            text = text || !detail::blank_line(start, p);
            p = start;
        }
        if (text) {
            cut_ = static_cast<std::size_t>(record_end - base);
            cut_records_ = records;
            return;
        }
    }
}

ByteSink BlockCutter::take_whole(ByteSink spare) {
    ByteSink rest = std::move(spare);
    rest.clear();
    rest.put(buf_.data() + cut_, buf_.size() - cut_);
    ByteSink block = std::move(buf_);
    block.truncate(cut_);
    buf_ = std::move(rest);
    scanned_ = buf_.size();
    lines_ -= 4 * cut_records_;
    cut_ = cut_records_ = 0;
    return block;
}

void BlockCutter::allow_pieces(std::size_t carry, bool as_is, std::size_t piece_bytes) {
    pieces_ = format_ == Format::fasta;
    pieces_as_is_ = as_is;
    carry_size_ = carry;
    piece_bytes_ = piece_bytes < 1 ? 1 : piece_bytes;
}

namespace {

// Whether a byte of sequence lines is a base as the jobs read them (a '\r'
// before a '\n' is part of the line end; the caller sees to those).
inline bool kept_in_sequence(std::uint8_t b, bool as_is) noexcept {
    return b != '\n' && (as_is || !dropped_in_sequence(b));
}

// The bases of some sequence lines: every byte but the line breaks, eight
// bytes a step, and the rare spaces, tabs and '\r's before a line break
// sought only where there are some.
std::uint64_t count_bases(const std::uint8_t *p, std::size_t n, bool as_is) {
    std::uint64_t count = n - count_line_breaks(p, p + n);
    if (!as_is && (std::memchr(p, ' ', n) != nullptr || std::memchr(p, '\t', n) != nullptr))
        for (std::size_t i = 0; i < n; ++i) count -= dropped_in_sequence(p[i]);
    if (std::memchr(p, '\r', n) != nullptr)
        for (std::size_t i = 0; i + 1 < n; ++i) count -= p[i] == '\r' && p[i + 1] == '\n';
    return count;
}

// carry, then the bases of the lines [p, p + n): the last `keep` of them.
void keep_last_bases(std::string &carry, const std::uint8_t *p, std::size_t n, bool as_is, std::size_t keep) {
    std::string tail;
    for (std::size_t i = n; i > 0 && tail.size() < keep; --i) {
        const std::uint8_t b = p[i - 1];
        if (!kept_in_sequence(b, as_is) || (b == '\r' && i < n && p[i] == '\n')) continue;
        tail.push_back(static_cast<char>(b));
    }
    std::reverse(tail.begin(), tail.end());
    if (tail.size() < keep) {
        const std::size_t more = std::min(keep - tail.size(), carry.size());
        tail.insert(0, carry, carry.size() - more, more);
    }
    carry = std::move(tail);
}

}  // namespace

void BlockCutter::describe(const ByteSink &block, bool unfinished, Piece &piece) {
    piece.continued = in_record_;
    piece.unfinished = unfinished;
    piece.header = header_;
    piece.offset = bases_;
    piece.carry = carry_;
    if (!unfinished) {
        in_record_ = false;
        header_.clear();
        carry_.clear();
        bases_ = 0;
        return;
    }
    // The record that goes on: the last that starts in the block, or the
    // one that went on before.
    const auto *begin = reinterpret_cast<const std::uint8_t *>(block.data());
    const std::uint8_t *end = begin + block.size();
    const std::uint8_t *start = last_record_start(begin + 1, end);
    if (start == nullptr && block.size() > 0 && begin[0] == '>') start = begin;
    const std::uint8_t *lines = begin;
    if (start != nullptr) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        lines = nl == nullptr ? end : nl + 1;
        header_.assign(reinterpret_cast<const char *>(start + 1),
                       nl == nullptr ? static_cast<std::size_t>(end - start - 1) : detail::line_length(start + 1, nl));
        bases_ = 0;
        carry_.clear();
    }
    const auto n = static_cast<std::size_t>(end - lines);
    bases_ += count_bases(lines, n, pieces_as_is_);
    keep_last_bases(carry_, lines, n, pieces_as_is_, carry_size_);
    in_record_ = true;
}

ByteSink BlockCutter::take(ByteSink spare, Piece &piece) {
    if (cut_ > 0) {
        ByteSink block = take_whole(std::move(spare));
        describe(block, false, piece);
        return block;
    }
    if (!pieces_ || buf_.size() < piece_bytes_) return ByteSink();
    // Up to the last line break in the first piece_bytes: a record's lines
    // so far (the rest makes the next piece).
    const auto *base = reinterpret_cast<const std::uint8_t *>(buf_.data());
    const std::uint8_t *nl = find_last(base, base + piece_bytes_, '\n');
    if (nl == nullptr)  // a line longer than a piece: up to its end
        nl = static_cast<const std::uint8_t *>(std::memchr(base + piece_bytes_, '\n', buf_.size() - piece_bytes_));
    if (nl == nullptr) return ByteSink();  // held until the line ends
    cut_ = static_cast<std::size_t>(nl + 1 - base);
    ByteSink block = take_whole(std::move(spare));
    describe(block, true, piece);
    return block;
}

ByteSink BlockCutter::take_rest(Piece &piece) {
    ByteSink block = take_all();
    describe(block, false, piece);
    return block;
}

ByteSink BlockCutter::take_all() {
    ByteSink block = std::move(buf_);
    buf_ = ByteSink();
    cut_ = cut_records_ = scanned_ = lines_ = 0;
    return block;
}

}  // namespace tavrin::engine
