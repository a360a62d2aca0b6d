/*
 * Turns FASTA bytes, given in pieces of any size, into index records, and converts such records to
 * and from .fai text. The builder cuts its input at line feeds: a line is classed by its first
 * byte, its bytes are counted or kept, and its end updates the open record, which is closed by the
 * next header or the end of the data. An unfinished line and record carry over from one piece to
 * the next, so pieces must come in order and without gaps, and finish comes last, since it moves
 * the records out.
 */
#include "engine/genome/fai.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/file.hpp"

namespace tavrin::engine::genome {
namespace {

constexpr std::size_t MAX_HEADER = 1 << 20;  // bytes of a header line kept for its name

bool is_space(std::uint8_t c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string quoted(std::uint8_t c) {
    return c > 32 && c < 127 ? std::string("'") + static_cast<char>(c) + "'" : "byte " + std::to_string(c);
}

// Clears ok on an empty field, a non-digit or a value past 64 bits, and leaves it alone otherwise,
// so one flag can gather the outcome of several fields.
std::uint64_t number(const std::string &field, bool &ok) {
    if (field.empty()) ok = false;
    std::uint64_t v = 0;
    for (const char c : field) {
        if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
            ok = false;
            return 0;
        }
    }
    return v;
}

}  // namespace

// Needs length and line_bases above zero: a zero length would wrap `last`, a zero line_bases would
// divide by zero. With length 25, offset 6, 10 bases and 11 bytes a line, the last base is number
// 24, at 2 * 11 + 6 + 4 = 32, so end must be at least 33.
bool ends_before(const FaiRecord &r, std::uint64_t end) noexcept {
    const std::uint64_t last = r.length - 1;
    std::uint64_t at = 0;
    return !__builtin_mul_overflow(last / r.line_bases, r.line_width, &at) &&
           !__builtin_add_overflow(at, r.offset, &at) && !__builtin_add_overflow(at, last % r.line_bases, &at) &&
           at < end;
}

void FaiBuilder::feed(const std::uint8_t *p, std::size_t n, std::uint64_t at) {
    std::size_t i = 0;
    while (i < n) {
        // A line begun in an earlier piece keeps its kind; only a new line is classed by its first
        // byte.
        if (line_ == Line::none) start_line(p[i]);
        const void *nl = std::memchr(p + i, '\n', n - i);
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nl) - p) : n;
        take(p + i, end - i);
        i = end;
        if (nl) {
            ++i;
            end_line(at + i);
        }
    }
}

std::vector<FaiRecord> FaiBuilder::finish(std::uint64_t at) {
    // A line still open here had no line feed at its end.
    if (line_ != Line::none) end_line(at, true);
    // Data with a header but no bases passes and gives an empty list; empty data or blank lines
    // alone fail.
    if (records_.empty() && !seen_header_) fail(line_no_, "holds no FASTA record");
    insert();
    return std::move(records_);
}

void FaiBuilder::fail(std::uint64_t line, const std::string &what) const {
    throw InputFault(path_ + ": line " + std::to_string(line) + ": " + what);
}

// The order of the tests matters: '>' starts a header in any state, but inside a record's sequence
// a carriage return or '@' first on a line belongs to a sequence line.
void FaiBuilder::start_line(std::uint8_t c) {
    ll_ = cl_ = 0;
    text_.clear();
    if (c == '>') {
        line_ = Line::header;
    } else if (c == '\n') {
        line_ = Line::blank;
    } else if (state_ == State::sequence) {
        line_ = Line::sequence;
    } else if (c == '\r') {
        line_ = Line::cr;
    } else if (c == '@' && !seen_header_) {
        fail(line_no_, "this is FASTQ; a genome is read from FASTA");
    } else if (!seen_header_) {
        fail(line_no_, "not FASTA: " + quoted(c) + " where a record's '>' header should start");
    } else {
        fail(line_no_, "the lines of record '" + name_ + "' differ in width (a line follows a shorter one " +
                           "or a blank line), so it cannot be indexed; rewrap it (samtools faidx refuses " +
                           "it too)");
    }
}

void FaiBuilder::take(const std::uint8_t *p, std::size_t n) {
    ll_ += n;
    if (line_ == Line::sequence) {
        std::uint64_t graph = 0;
        // Counts bytes 33 to 126: the subtraction wraps in 8 bits, so a space (32) becomes 255 and
        // fails, '~' (126) becomes 93 and passes. A carriage return thus adds to ll_ but not to
        // cl_.
        for (std::size_t j = 0; j < n; ++j) graph += static_cast<std::uint8_t>(p[j] - 33) < 94;
        cl_ += graph;
    } else if (text_.size() < MAX_HEADER) {
        // A header's name is all that is kept of it: a line of sequence
        // pasted onto a header is not held whole.
        text_.append(reinterpret_cast<const char *>(p), std::min(n, MAX_HEADER - text_.size()));
    }
}

void FaiBuilder::end_line(std::uint64_t next, bool at_eof) {
    const Line line = line_;
    line_ = Line::none;
    const std::uint64_t number = line_no_++;
    switch (line) {
    case Line::none:
    case Line::blank:
        // A blank line closes the sequence: after it, bases are refused until a new header.
        state_ = State::out;
        break;
    case Line::cr:
        if (text_ != "\r" || at_eof) fail(number, "a carriage return without a line feed after it");
        break;
    case Line::header: {
        // The previous record must be stored before name_, record_ and header_line_ are
        // overwritten below.
        insert();
        seen_header_ = true;
        if (at_eof) break;  // a last header without bases: no record
        // Starts past the '>' and skips spaces, so "> chr1 test" gives the name "chr1".
        std::size_t a = 1;
        while (a < text_.size() && is_space(static_cast<std::uint8_t>(text_[a]))) ++a;
        std::size_t b = a;
        while (b < text_.size() && !is_space(static_cast<std::uint8_t>(text_[b]))) ++b;
        name_.assign(text_, a, b - a);
        state_ = State::sequence;
        record_ = FaiRecord{name_, 0, next, 0, 0};
        header_line_ = number;
        has_bases_ = false;
        break;
    }
    case Line::sequence: {
        // Thus a last line of 60 bases without a line feed has width 61, like the full lines above
        // it, and is not taken for a shorter one.
        const std::uint64_t width = ll_ + 1;  // the line feed, counted at the end too
        has_bases_ = true;
        seq_end_ = next;
        record_.length += cl_;
        // Zero means that no sequence line has been seen yet, as a line's width is at least 1; the
        // first line sets the layout for the record.
        if (record_.line_width == 0) {
            record_.line_width = width;
            record_.line_bases = cl_;
        } else if (record_.line_width > width) {
            state_ = State::out;  // the record's last line
        } else if (record_.line_width < width) {
            fail(number, "the lines of record '" + name_ + "' differ in width (this one is longer than the " +
                             "first), so it cannot be indexed; rewrap it (samtools faidx refuses it too)");
        }
        break;
    }
    }
}

void FaiBuilder::insert() {
    // Clearing the flag makes a second call do nothing, so finish can call this even when a last
    // header has just done so.
    if (!has_bases_) return;
    has_bases_ = false;
    if (record_.line_bases == 0 && record_.length == 0) return;
    // What samtools would write, but no read could use: bases counted
    // past the lines that hold them (a space or carriage return inside
    // a line is counted in its width, not its bases).
    if (record_.line_bases == 0 || !ends_before(record_, seq_end_))
        fail(header_line_, "record '" + record_.name + "' cannot be indexed: its lines do not hold the bases " +
                               "their width says (a space or carriage return inside a line?)");
    // A repeated name is dropped only after the layout check, so a later record of the same name
    // can still fail the build.
    if (!names_.insert(record_.name).second) return;
    records_.push_back(std::move(record_));
}

std::string fai_text(const std::vector<FaiRecord> &records) {
    std::string out;
    for (const FaiRecord &r : records) {
        out += r.name;
        for (const std::uint64_t v : {r.length, r.offset, r.line_bases, r.line_width}) {
            out += '\t';
            out += std::to_string(v);
        }
        out += '\n';
    }
    return out;
}

std::vector<FaiRecord> parse_fai(const std::string &text, const std::string &path) {
    std::vector<FaiRecord> records;
    std::size_t at = 0, line = 0;
    while (at < text.size()) {
        ++line;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        std::size_t f = at;
        while (true) {
            const std::size_t tab = text.find('\t', f);
            // A tab at or past `end` belongs to a later line, so the last field stops at the
            // line's end.
            if (tab == std::string::npos || tab >= end) {
                fields.emplace_back(text, f, end - f);
                break;
            }
            fields.emplace_back(text, f, tab - f);
            f = tab + 1;
        }
        // Lets an index with CRLF line ends parse, as the carriage return would otherwise spoil
        // the last number.
        if (!fields.empty() && !fields.back().empty() && fields.back().back() == '\r') fields.back().pop_back();
        bool ok = fields.size() == 5;
        FaiRecord r;
        if (ok) {
            r.name = fields[0];
            r.length = number(fields[1], ok);
            r.offset = number(fields[2], ok);
            r.line_bases = number(fields[3], ok);
            r.line_width = number(fields[4], ok);
        }
        if (fields.size() == 6)
            throw InputFault(path + ": line " + std::to_string(line) + ": an index of FASTQ; a genome is read " +
                             "from FASTA");
        // A record of length 0 may have any layout, since no base of it is ever placed; for others
        // this keeps the divisor above zero and the line end's width from going negative.
        if (!ok || (r.length > 0 && (r.line_bases == 0 || r.line_width < r.line_bases)))
            throw InputFault(path + ": line " + std::to_string(line) + ": not a line of a FASTA index " +
                             "(name, length, offset, bases and bytes a line)");
        records.push_back(std::move(r));
        at = end + 1;
    }
    return records;
}

}  // namespace tavrin::engine::genome
