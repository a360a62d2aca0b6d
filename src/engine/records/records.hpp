// FASTA and FASTQ records over a block of bytes, and the cutting of a stream
// into blocks of whole records (or pieces of a long one, each with the bases
// before it that a job asks to carry).  Nothing here knows what is done with
// a record: the jobs (file_jobs.hpp) take each one from a visitor.
//
// The reading rules, for both formats:
//  - a line ends at '\n'; a '\r' right before the '\n' belongs to the line end,
//    any other '\r' is a byte of the line (so a '\r' at the very end of the
//    input, with no '\n' after it, is kept);
//  - FASTA: a line that starts with '>' starts a record; the rest of that line
//    is the header, and every line up to the next record is sequence, joined;
//  - FASTQ: four lines a record, '@' header, sequence, '+' line, quality of the
//    sequence's length; blank lines after the last record are ignored, blank
//    lines anywhere else are lines of a record (which is then malformed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/byte_sink.hpp"
#include "engine/base/bytes.hpp"

namespace tavrin::engine {

enum class Format { fasta, fastq };

// A record as the parser hands it to a job.  `lines` is split with
// for_each_line: for FASTA every line after the header (line ends included),
// for FASTQ the one sequence line without its end.
struct Record {
    Bytes header;  // after '>' or '@', without its line end
    Bytes lines;
};

// Why a block stopped before its end.
enum class Fault : int {
    none = 0,
    malformed = 1,  // a FASTQ record without '@', '+' or a quality of the sequence's length
    cut_short = 2,  // a FASTQ record with fewer than four lines at the end of the input
};

struct Parsed {
    std::size_t records;  // handed to the visitor, all before the fault
    Fault fault;
};

namespace detail {

// The length of the line from `start` to its '\n' at `line_break`, without
// its line end: a '\r' right before the '\n' belongs to it.
inline std::size_t line_length(const std::uint8_t *start, const std::uint8_t *line_break) noexcept {
    const std::size_t len = static_cast<std::size_t>(line_break - start);
    return len > 0 && start[len - 1] == '\r' ? len - 1 : len;
}

// Where the line before `end` starts; `end` is just past that line's '\n'.
inline const std::uint8_t *line_before(const std::uint8_t *begin, const std::uint8_t *end) noexcept {
    const std::uint8_t *p = end - 1;
    while (p > begin && p[-1] != '\n') --p;
    return p;
}

// Whether the line from `start` to `end` (just past its '\n') holds nothing.
inline bool blank_line(const std::uint8_t *start, const std::uint8_t *end) noexcept {
    return line_length(start, end - 1) == 0;
}

}  // namespace detail

// Each line of `text` without its line end, in order; a last line without a
// '\n' is passed too, unless it is empty.
template <class Fn>
void for_each_line(Bytes text, Fn &&fn) {
    const std::uint8_t *p = text.data, *end = text.data + text.size;
    while (p < end) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) {
            fn(p, static_cast<std::size_t>(end - p));
            return;
        }
        fn(p, detail::line_length(p, nl));
        p = nl + 1;
    }
}

// Every record of a block that begins at a record start.  The block's first
// byte is taken as the marker whatever it is; the caller checks it once.
template <class Visit>
Parsed parse_fasta(Bytes block, Visit &&visit) {
    const std::uint8_t *p = block.data, *end = block.data + block.size;
    std::size_t records = 0;
    if (p == end) return {0, Fault::none};
    ++p;  // the '>'
    while (true) {
        const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) {  // a header on the last line, without its line break
            visit(Record{{p, static_cast<std::size_t>(end - p)}, {end, 0}});
            return {records + 1, Fault::none};
        }
        const std::size_t header_len = detail::line_length(p, nl);
        // The next record starts at a '>' right after a '\n'; '>' is rare in
        // sequence lines, so looking for it skips whole lines at a time.
        const std::uint8_t *next = nl + 1;
        while (next < end) {
            next = static_cast<const std::uint8_t *>(std::memchr(next, '>', static_cast<std::size_t>(end - next)));
            if (next == nullptr) {
                next = end;
                break;
            }
            if (next[-1] == '\n') break;
            ++next;
        }
        visit(Record{{p, header_len}, {nl + 1, static_cast<std::size_t>(next - (nl + 1))}});
        ++records;
        if (next >= end) return {records, Fault::none};
        p = next + 1;
    }
}

namespace detail {

struct Line {
    const std::uint8_t *data;
    std::size_t size;  // without its line end
};

// The line at p (p < end), and where the next one starts.
inline const std::uint8_t *next_line(const std::uint8_t *p, const std::uint8_t *end, Line &line) {
    // A line of one byte, as a FASTQ '+' line mostly is, without a search.
    if (end - p >= 2 && p[1] == '\n' && p[0] != '\n' && p[0] != '\r') {
        line = {p, 1};
        return p + 2;
    }
    const auto *nl = static_cast<const std::uint8_t *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
        line = {p, static_cast<std::size_t>(end - p)};
        return end;
    }
    line = {p, line_length(p, nl)};
    return nl + 1;
}

// Where the blank lines at the end of the block begin: the end of its last
// line that holds anything.
inline const std::uint8_t *text_end(const std::uint8_t *begin, const std::uint8_t *end) {
    while (end > begin) {
        if (end[-1] != '\n') return end;  // a last line without its line break is never blank
        const std::uint8_t *start = line_before(begin, end);
        if (!blank_line(start, end)) return end;
        end = start;
    }
    return begin;
}

}  // namespace detail

// Every four-line record of a block that begins at a record start, up to the
// first that is malformed or cut short.
template <class Visit>
Parsed parse_fastq(Bytes block, Visit &&visit) {
    using detail::Line;
    const std::uint8_t *p = block.data, *end = block.data + block.size;
    const std::uint8_t *text = detail::text_end(p, end);
    std::size_t records = 0;
    while (p < text) {
        Line line[4];
        for (int i = 0; i < 4; ++i) {
            if (p >= end) return {records, Fault::cut_short};
            p = detail::next_line(p, end, line[i]);
        }
        const bool shaped = line[0].size > 0 && line[0].data[0] == '@' && line[2].size > 0 &&
                            line[2].data[0] == '+' && line[1].size == line[3].size;
        if (!shaped) return {records, Fault::malformed};
        visit(Record{{line[0].data + 1, line[0].size - 1}, {line[1].data, line[1].size}});
        ++records;
    }
    return {records, Fault::none};
}

template <class Visit>
Parsed parse_records(Format format, Bytes block, Visit &&visit) {
    return format == Format::fastq ? parse_fastq(block, visit) : parse_fasta(block, visit);
}

// Where a block stands when a FASTA record longer than a block is cut
// across blocks (for the jobs that can take a record in parts).
struct Piece {
    bool continued = false;    // the block begins with sequence lines of a record begun before
    bool unfinished = false;   // its last record goes on in the next block
    std::string header;        // continued: that record's header
    std::uint64_t offset = 0;  // continued: that record's bases in the blocks before
    std::string carry;         // continued: the last of those bases (as many as the cutter keeps)
};

// What a job sees of a record that may come in parts: the bases from
// `offset` on in the record, and `carry`, the bases just before them.
// Bases are counted as the jobs read them: without line ends, and without
// spaces and tabs unless the bytes are taken as they are.
struct Part {
    bool first = true;  // the record's header has not been seen before
    bool last = true;   // nothing of the record comes after
    std::uint64_t offset = 0;
    Bytes carry{nullptr, 0};
};

// Every record of a block, or part of a record, with its Part:
// visit(const Record &, const Part &).
template <class Visit>
Parsed parse_parts(Format format, Bytes block, const Piece &piece, Visit &&visit) {
    if (format == Format::fastq || (!piece.continued && !piece.unfinished))
        return parse_records(format, block, [&](const Record &record) { visit(record, Part{}); });
    const std::uint8_t *p = block.data, *end = block.data + block.size;
    std::size_t records = 0;
    if (piece.continued) {
        // The record's lines run up to the first '>' that starts a line.
        const std::uint8_t *next = p;
        while (next < end && !(*next == '>' && (next == p || next[-1] == '\n'))) {
            next = static_cast<const std::uint8_t *>(std::memchr(next + 1, '>', static_cast<std::size_t>(end - next - 1)));
            if (next == nullptr) next = end;
        }
        Part part;
        part.first = false;
        part.last = !(piece.unfinished && next == end);
        part.offset = piece.offset;
        part.carry = {reinterpret_cast<const std::uint8_t *>(piece.carry.data()), piece.carry.size()};
        const Bytes header{reinterpret_cast<const std::uint8_t *>(piece.header.data()), piece.header.size()};
        visit(Record{header, {p, static_cast<std::size_t>(next - p)}}, part);
        records += part.last ? 1 : 0;
        p = next;
    }
    if (p == end) return {records, Fault::none};
    const Parsed parsed = parse_fasta(Bytes{p, static_cast<std::size_t>(end - p)}, [&](const Record &record) {
        Part part;
        part.last = !(piece.unfinished && record.lines.data + record.lines.size == end);
        visit(record, part);
    });
    return {records + parsed.records, Fault::none};
}

// Bytes of a stream, held until they make whole records.  A block that is
// taken ends where a record ends, so blocks can be parsed apart, in any
// order, on any thread; only the last one, taken at the end of the input, may
// end in a record cut short.
class BlockCutter {
  public:
    explicit BlockCutter(Format format) : format_(format) {}

    void append(const std::uint8_t *data, std::size_t size);
    // Up to `max` more bytes written straight into the held buffer by
    // fill(char *room, std::size_t max), which returns how many it wrote (a
    // read from a file descriptor, without a copy in between).
    template <class Fill>
    std::size_t append_with(std::size_t max, Fill &&fill) {
        const std::size_t from = buf_.size();
        const std::size_t n = fill(buf_.room(max), max);
        buf_.advance(n);
        scan(from);
        return n;
    }
    // Bytes at the front that are whole records (0: none yet).
    std::size_t whole() const noexcept { return cut_; }
    std::size_t held() const noexcept { return buf_.size(); }
    // The whole records at the front; the rest stays held, in `spare` (a
    // buffer to reuse, whose memory is already mapped).
    ByteSink take_whole(ByteSink spare = {});
    // Everything held: the end of the input.
    ByteSink take_all();

    // FASTA records may be cut across blocks, after any line, once
    // piece_bytes are held without a whole record: a record of any length
    // then goes through in blocks of about that size.  The blocks come with
    // a Piece, which holds the last `carry` bases before the block of a
    // record cut before it.  as_is: bases are counted with spaces and tabs.
    void allow_pieces(std::size_t carry, bool as_is, std::size_t piece_bytes);
    // The next block and where it stands: the whole records held, or else
    // about piece_bytes of the lines held of a record cut short (when pieces
    // are allowed and enough is held); nothing when neither.  Taken until
    // nothing comes, after each append.
    ByteSink take(ByteSink spare, Piece &piece);
    ByteSink take_rest(Piece &piece);

  private:
    void describe(const ByteSink &block, bool unfinished, Piece &piece);
    void scan(std::size_t from);
    void scan_fasta(std::size_t from);
    void scan_fastq();

    Format format_;
    ByteSink buf_;
    std::size_t cut_ = 0;
    // FASTQ: bytes whose line breaks are counted, the lines they hold, and
    // the records before the cut.
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    std::size_t cut_records_ = 0;
    // Records cut across blocks: allowed, and the one going on, if any.
    bool pieces_ = false;
    bool pieces_as_is_ = false;
    std::size_t carry_size_ = 0;
    std::size_t piece_bytes_ = 0;
    bool in_record_ = false;
    std::string header_;
    std::uint64_t bases_ = 0;
    std::string carry_;
};

}  // namespace tavrin::engine
