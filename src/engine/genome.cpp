/*
 * Indexes a FASTA genome and copies stretches of bases out of it. FaiBuilder turns a stream of
 * data bytes into records; build_index feeds it from the plain file or from inflated BGZF blocks,
 * while parse_fai and parse_gzi rebuild the same tables from stored text and bytes for use_index
 * to check. One of build_index and use_index must run before fetch, which maps bases to data
 * offsets, has read gather the bytes and drops the line ends. cache_lock_ guards the block cache
 * and verified_ but not records_, blocks_ or data_size_, so the index must be settled before
 * threads start fetching.
 */
#include "engine/genome.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "engine/bgzf.hpp"
#include "engine/token_records.hpp"

namespace tavrin::engine::genome {
namespace {

// It must be no smaller than bgzf::MAX_BLOCK, because the BGZF pass inflates a block from
// contiguous bytes of this buffer.
constexpr std::size_t SCAN = 4 << 20;         // bytes read at a time when indexing
constexpr std::size_t MAX_HEADER = 1 << 20;  // bytes of a header line kept for its name

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_space(std::uint8_t c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Makes a byte fit for an error message: 'A' is shown in quotes, while a space becomes "byte 32",
// as do control bytes and those from 127 up with their own numbers.
std::string quoted(std::uint8_t c) {
    return c > 32 && c < 127 ? std::string("'") + static_cast<char>(c) + "'" : "byte " + std::to_string(c);
}

// Where base i of a record lies in the data (no wrap for a record whose
// last base fits: checked when the index is taken).
std::uint64_t place(const FaiRecord &r, std::uint64_t i) noexcept {
    // Full lines before base i count with their line ends, the rest without. With offset 6, 60
    // bases and 61 bytes a line, base 125 lies at 6 + 2 * 61 + 5 = 133. line_bases must not be 0.
    return r.offset + i / r.line_bases * r.line_width + i % r.line_bases;
}

// Whether the record's last base lies before `end` (an index's numbers may
// be anything: the sum is checked for wrapping).
bool ends_before(const FaiRecord &r, std::uint64_t end) noexcept {
    // Callers rule out length 0, which would wrap here, and line_bases 0, which would divide by
    // zero.
    const std::uint64_t last = r.length - 1;
    std::uint64_t at = 0;
    return !__builtin_mul_overflow(last / r.line_bases, r.line_width, &at) &&
           !__builtin_add_overflow(at, r.offset, &at) && !__builtin_add_overflow(at, last % r.line_bases, &at) &&
           at < end;
}


// samtools' indexing rule, a line at a time: a header starts a record; its
// sequence lines are all as wide as the first, but for a last one that may
// be shorter; blank lines may only follow a record's sequence.  A record
// without bases is left out, and a name met again keeps its first record.
class FaiBuilder {
  public:
    explicit FaiBuilder(std::string path) : path_(std::move(path)) {}

    // The next n bytes of data, which start at data offset `at`.
    void feed(const std::uint8_t *p, std::size_t n, std::uint64_t at) {
        // A line may be split over several calls: line_, ll_, cl_ and text_ carry its state until
        // a line feed turns up. The kind of a line is settled by its first byte alone, so
        // start_line runs once a line.
        std::size_t i = 0;
        while (i < n) {
            if (line_ == Line::none) start_line(p[i]);
            const void *nl = std::memchr(p + i, '\n', n - i);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nl) - p) : n;
            take(p + i, end - i);
            i = end;
            if (nl) {
                ++i;
                // After the step past the line feed, at + i is the data offset of the next line,
                // which becomes a record's offset when this line is a header.
                end_line(at + i);
            }
        }
    }

    std::vector<FaiRecord> finish(std::uint64_t at) {
        // The last line may lack its line feed; it is closed here, with the end of the data
        // standing for the next line's start.
        if (line_ != Line::none) end_line(at, true);
        if (records_.empty() && !seen_header_) fail(line_no_, "holds no FASTA record");
        // No header follows the last record to close it, so it is stored here.
        insert();
        return std::move(records_);
    }

  private:
    // What the current line is; none means that no byte of a line has been seen yet.
    enum class Line { none, header, blank, cr, sequence };
    // Whether sequence may follow: a header sets sequence, and a blank line or a line shorter than
    // the first sets out.
    enum class State { out, sequence };

    [[noreturn]] void fail(std::uint64_t line, const std::string &what) const {
        throw InputFault(path_ + ": line " + std::to_string(line) + ": " + what);
    }

    // The order of the tests matters. '>' and a line feed keep their meaning inside a record, but
    // other first bytes there, '@' and a carriage return among them, make a sequence line; they
    // are told apart only outside a record.
    void start_line(std::uint8_t c) {
        ll_ = cl_ = 0;
        text_.clear();
        if (c == '>') {
            line_ = Line::header;
        } else if (c == '\n') {
            line_ = Line::blank;
        } else if (state_ == State::sequence) {
            line_ = Line::sequence;
        } else if (c == '\r') {
            // Outside a record this can still be a blank line that ends in CR LF; end_line decides
            // once the whole line is known.
            line_ = Line::cr;
        } else if (c == '@' && !seen_header_) {
            fail(line_no_, "this is FASTQ; a genome is read from FASTA");
        } else if (!seen_header_) {
            fail(line_no_, "not FASTA: " + quoted(c) + " where a record's '>' header should start");
        } else {
            // Reached after a record's short or blank line, with bytes that are no header: going
            // on would break the fixed line width that place relies on.
            fail(line_no_, "the lines of record '" + name_ + "' differ in width (a line follows a shorter one " +
                               "or a blank line), so it cannot be indexed; rewrap it (samtools faidx refuses " +
                               "it too)");
        }
    }

    void take(const std::uint8_t *p, std::size_t n) {
        ll_ += n;
        if (line_ == Line::sequence) {
            std::uint64_t graph = 0;
            // Counts bytes 33 to 126 without a branch: the cast makes anything below 33 wrap to a
            // large value, so one comparison tests both bounds. Spaces and carriage returns thus
            // add to ll_ but not to cl_.
            for (std::size_t j = 0; j < n; ++j) graph += static_cast<std::uint8_t>(p[j] - 33) < 94;
            cl_ += graph;
        } else if (text_.size() < MAX_HEADER) {
            // A header's name is all that is kept of it: a line of sequence
            // pasted onto a header is not held whole.
            text_.append(reinterpret_cast<const char *>(p), std::min(n, MAX_HEADER - text_.size()));
        }
    }

    // The line ends (next: where the next one starts).
    void end_line(std::uint64_t next, bool at_eof = false) {
        const Line line = line_;
        // Cleared before the switch, so that the next byte fed starts a new line.
        line_ = Line::none;
        const std::uint64_t number = line_no_++;
        switch (line) {
        case Line::none:
        case Line::blank:
            state_ = State::out;
            break;
        case Line::cr:
            // The line must be a lone carriage return followed by a line feed. state_ needs no
            // change, since this kind arises only when it is already out.
            if (text_ != "\r" || at_eof) fail(number, "a carriage return without a line feed after it");
            break;
        case Line::header: {
            // Stores the record before this header, and must come before name_ and record_ are
            // overwritten below.
            insert();
            seen_header_ = true;
            if (at_eof) break;  // a last header without bases: no record
            // Starts past the '>' and skips white space before the name, which runs to the next
            // white space: "> chr1 human" gives a = 2, b = 6 and the name "chr1". The carriage
            // return of a CR LF line is cut off in the same way.
            std::size_t a = 1;
            while (a < text_.size() && is_space(static_cast<std::uint8_t>(text_[a]))) ++a;
            std::size_t b = a;
            while (b < text_.size() && !is_space(static_cast<std::uint8_t>(text_[b]))) ++b;
            name_.assign(text_, a, b - a);
            state_ = State::sequence;
            // The bases start right after the header line: for ">chr1" and a line feed at data
            // offset 0, the offset is 6. The zero line_width marks that no sequence line has been
            // seen.
            record_ = FaiRecord{name_, 0, next, 0, 0};
            header_line_ = number;
            has_bases_ = false;
            break;
        }
        case Line::sequence: {
            // A last line without its line feed thus still compares equal to full lines: 60 bases
            // at the end of the file give 61 like the others.
            const std::uint64_t width = ll_ + 1;  // the line feed, counted at the end too
            has_bases_ = true;
            seq_end_ = next;
            record_.length += cl_;
            // The first sequence line sets the layout. A width is at least 1, so 0 cannot be
            // mistaken for a real one.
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

    // Runs at each header and at the end, and does nothing when no sequence line came since the
    // last call. The layout is tested against where the lines really end: lines of 1 and 4 bases,
    // both 5 bytes wide, would put the fifth base 4 * 5 = 20 bytes past the offset, though the
    // lines stop after 10.
    void insert() {
        if (!has_bases_) return;
        has_bases_ = false;
        // The sequence lines held no counted byte, for example just a carriage return, so there is
        // no record to keep.
        if (record_.line_bases == 0 && record_.length == 0) return;
        // What samtools would write, but no read could use: bases counted
        // past the lines that hold them (a space or carriage return inside
        // a line is counted in its width, not its bases).
        if (record_.line_bases == 0 || !ends_before(record_, seq_end_))
            fail(header_line_, "record '" + record_.name + "' cannot be indexed: its lines do not hold the bases " +
                                   "their width says (a space or carriage return inside a line?)");
        // The set takes a copy of the name, which stays valid when the record is moved out on the
        // next line.
        if (!names_.insert(record_.name).second) return;
        records_.push_back(std::move(record_));
    }

    std::string path_;
    std::uint64_t line_no_ = 1;
    std::uint64_t header_line_ = 0, seq_end_ = 0;  // the record's header line, where its last line ends
    Line line_ = Line::none;
    State state_ = State::out;
    std::uint64_t ll_ = 0, cl_ = 0;
    std::string text_;  // a header's bytes, or a carriage return's line
    std::string name_;
    bool seen_header_ = false, has_bases_ = false;
    FaiRecord record_;
    std::vector<FaiRecord> records_;
    std::unordered_set<std::string> names_;
};

// Reads an unsigned decimal number. ok is cleared on an empty field, a byte that is no digit or a
// value past 64 bits, and is not set to true here, so one flag can gather the outcome of several
// calls.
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

// Writes the lowest byte first whatever the machine's own byte order: 258 becomes the bytes 2, 1
// and six zeros.
void put_le64(std::string &out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The reverse of put_le64; the caller must make sure that eight bytes follow `at`. The cast to an
// unsigned byte keeps values from 128 up from being sign-extended into the higher bits.
std::uint64_t le64(const std::string &s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

// The column order has to match the one parse_fai reads: name, length, offset, bases a line, bytes
// a line. A record of 130 bases may read "chr1", 130, 6, 60, 61, with tabs between.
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

// Checks the form of each line and whether its layout can be used in a division; whether the
// numbers fit the genome is left to use_index. A blank line is refused, as it yields one empty
// field instead of five.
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
            // The search for a tab runs on past this line, so one found at or after `end` belongs
            // to a later line and the last field stops at `end`.
            if (tab == std::string::npos || tab >= end) {
                fields.emplace_back(text, f, end - f);
                break;
            }
            fields.emplace_back(text, f, tab - f);
            f = tab + 1;
        }
        // Accepts lines that end in CR LF, whose carriage return would otherwise spoil the last
        // number.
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
        // Six columns are the layout of a FASTQ index. This comes before the general test, which
        // would refuse the line too, but with a vaguer message.
        if (fields.size() == 6)
            throw InputFault(path + ": line " + std::to_string(line) + ": an index of FASTQ; a genome is read " +
                             "from FASTA");
        // A record without bases may carry any layout, since fetch returns before it divides by
        // line_bases. For others the width must cover the bases, or the gap between lines in fetch
        // would wrap.
        if (!ok || (r.length > 0 && (r.line_bases == 0 || r.line_width < r.line_bases)))
            throw InputFault(path + ": line " + std::to_string(line) + ": not a line of a FASTA index " +
                             "(name, length, offset, bases and bytes a line)");
        records.push_back(std::move(r));
        at = end + 1;
    }
    return records;
}

// A count, then a pair of offsets for each block after the first. The first is implied to be (0,
// 0), so three blocks give a count of 2 and 8 + 2 * 16 = 40 bytes.
std::string gzi_bytes(const std::vector<BlockStart> &blocks) {
    std::string out;
    const std::size_t n = blocks.empty() ? 0 : blocks.size() - 1;
    put_le64(out, n);
    for (std::size_t b = 1; b < blocks.size(); ++b) {
        put_le64(out, blocks[b].first);
        put_le64(out, blocks[b].second);
    }
    return out;
}

// The length test comes first, so that the count can be read; then the count must match the length
// exactly, as 40 bytes go with a count of 2. The (0, 0) that gzi_bytes leaves out is put back in
// front.
std::vector<BlockStart> parse_gzi(const std::string &bytes, const std::string &path) {
    if (bytes.size() < 8 || (bytes.size() - 8) % 16 != 0 || le64(bytes, 0) != (bytes.size() - 8) / 16)
        throw InputFault(path + ": not a BGZF block index (.gzi): its size does not fit its count");
    std::vector<BlockStart> blocks{{0, 0}};
    for (std::size_t at = 8; at < bytes.size(); at += 16) blocks.emplace_back(le64(bytes, at), le64(bytes, at + 8));
    return blocks;
}

// The cache is bounded by a number of blocks, at least one even when cache_bytes is less than
// MAX_BLOCK.
GenomeFile::GenomeFile(const std::string &path, std::size_t cache_bytes)
    : path_(path), cache_blocks_(std::max<std::size_t>(1, cache_bytes / bgzf::MAX_BLOCK)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Kept before close, which may change errno.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), path);
    }
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    data_size_ = file_size_;
    std::uint8_t head[bgzf::HEADER];
    // A file shorter than a BGZF header gives fewer bytes, and kind_of judges by those; an empty
    // file counts as plain.
    const std::size_t n = pread_some(0, sizeof head, head);
    switch (bgzf::kind_of(head, n)) {
    case bgzf::Kind::plain:
        break;
    case bgzf::Kind::bgzf:
        bgzf_ = true;
        break;
    case bgzf::Kind::gzip:
        ::close(fd_);
        fd_ = -1;
        throw InputFault(path + ": gzip, but not BGZF, so it cannot be read at random; recompress it with bgzip " +
                         "(gzip -dc " + path + " | bgzip > NEW.fa.gz)");
    }
}

GenomeFile::~GenomeFile() {
    if (fd_ >= 0) ::close(fd_);
}

void GenomeFile::fault(const std::string &what) const { throw InputFault(path_ + ": " + what); }

// Goes on after short reads and interrupted calls, so a result below n means that the file ended.
// Callers have to check the count.
std::size_t GenomeFile::pread_some(std::uint64_t at, std::size_t n, std::uint8_t *out) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path_);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

GenomeFile::Index GenomeFile::build_index() {
    FaiBuilder builder(path_);
    Index index;
    std::vector<std::uint8_t> chunk(SCAN);
    if (!bgzf_) {
        std::uint64_t at = 0;
        while (true) {
            const std::size_t n = pread_some(at, chunk.size(), chunk.data());
            if (n == 0) break;
            builder.feed(chunk.data(), n, at);
            at += n;
        }
        index.records = builder.finish(at);
    } else {
        bgzf::Inflater inflater;
        std::vector<std::uint8_t> data(bgzf::MAX_BLOCK);
        std::uint64_t c = 0, u = 0;
        std::size_t have = 0, used = 0;  // chunk[used, have) holds compressed bytes from c
        bool last_empty = false;
        while (c < file_size_) {
            // Refills once less than a block of the largest size is left, moving the rest to the
            // front so that the next block is contiguous. If the file yields nothing more,
            // block_size finds the block cut short.
            if (have - used < bgzf::MAX_BLOCK && c + (have - used) < file_size_) {
                std::memmove(chunk.data(), chunk.data() + used, have - used);
                have -= used;
                used = 0;
                have += pread_some(c + have, chunk.size() - have, chunk.data() + have);
            }
            std::size_t size = 0, n = 0;
            try {
                size = bgzf::block_size(chunk.data() + used, have - used);
                n = inflater.inflate(chunk.data() + used, size, data.data());
            } catch (const bgzf::Fault &e) {
                fault("the BGZF block at byte " + std::to_string(c) + ": " + e.what());
            }
            // Empty blocks stay out of the table, so the data offsets of the blocks added here
            // rise strictly, as the search in read needs.
            if (n > 0) {
                index.blocks.emplace_back(c, u);
                builder.feed(data.data(), n, u);
            }
            c += size;
            used += size;
            u += n;
            last_empty = n == 0;
        }
        // bgzip ends a file with an empty block: without it, the file was cut
        // short where a block ended, and would pass for a shorter genome.
        if (!last_empty) fault("the BGZF file ends without its end-of-file block: it was cut short");
        index.records = builder.finish(u);
        if (index.blocks.empty() || index.blocks.front() != BlockStart{0, 0}) index.blocks.insert(index.blocks.begin(), {0, 0});
        data_size_ = u;
    }
    // The file keeps its own copy and can serve fetch at once; the caller gets the index to store.
    records_ = index.records;
    blocks_ = index.blocks;
    verified_.assign(blocks_.size(), 1);  // every block inflated whole, its CRC checked
    return index;
}

void GenomeFile::use_index(std::vector<FaiRecord> records, std::vector<BlockStart> blocks) {
    if (bgzf_) {
        if (blocks.empty()) fault("BGZF without its block index (.gzi)");
        // Both offsets must rise strictly: read searches the data offsets, and block takes the
        // differences between neighbours as sizes.
        for (std::size_t b = 1; b < blocks.size(); ++b)
            if (blocks[b].first <= blocks[b - 1].first || blocks[b].second <= blocks[b - 1].second ||
                blocks[b].first >= file_size_)
                fault("the block index (.gzi) does not fit this file (entry " + std::to_string(b) + ")");
        // The data's size: the last block's start and the size its trailer gives.
        std::vector<std::uint8_t> last(bgzf::MAX_BLOCK);
        const std::uint64_t at = blocks.back().first;
        const std::size_t n = pread_some(at, last.size(), last.data());
        std::size_t size = 0;
        try {
            size = bgzf::block_size(last.data(), n);
        } catch (const bgzf::Fault &e) {
            fault("the block index (.gzi) does not fit this file (at byte " + std::to_string(at) + ": " + e.what() +
                  ")");
        }
        // Must be set before the records are checked, as ends_before measures them against it.
        // Just the trailer is read here; the data itself is checked when block inflates it.
        data_size_ = blocks.back().second + bgzf::data_size(last.data(), size);
    }
    // This is the check that lets place do its sums without a test for overflow.
    for (const FaiRecord &r : records) {
        if (r.length == 0) continue;
        if (!ends_before(r, data_size_))
            fault("the index (.fai) does not fit this file: record '" + r.name + "' ends past its end");
        // Catches an index made for another plain file of similar size: a record's bases must
        // follow a line feed. At offset 0 there is no byte before to look at.
        if (!bgzf_ && r.offset > 0) {
            std::uint8_t before = 0;
            if (pread_some(r.offset - 1, 1, &before) != 1 || before != '\n')
                fault("the index (.fai) does not fit this file: record '" + r.name + "' does not start after a " +
                      "line's end");
        }
    }
    // Records and blocks are replaced after the checks, so a refused index leaves the earlier
    // tables in place.
    records_ = std::move(records);
    blocks_ = std::move(blocks);
    verified_.assign(blocks_.size(), 0);
}

void GenomeFile::read_plain(std::uint64_t from, std::size_t n, std::uint8_t *out) {
    // A short read is an error here, not a shorter answer: fetch counts on having the bytes it
    // asked for.
    if (pread_some(from, n, out) != n) fault("the index (.fai) does not fit this file: a read ends past its end");
}

// Looks in the cache, reads and inflates without the lock, then takes the lock again to store the
// result. Two threads may therefore inflate the same block at once, and the second look-up settles
// which copy stays. The shared pointer keeps the data alive for a reader after the block has left
// the cache.
std::shared_ptr<const GenomeFile::Inflated> GenomeFile::block(std::size_t b, std::size_t need) {
    bool verified = false;
    {
        const std::lock_guard<std::mutex> lock(cache_lock_);
        const auto hit = cached_.find(b);
        // A cached block may be just a prefix: with 1000 bytes held and 5000 needed, the block is
        // inflated again.
        if (hit != cached_.end() && hit->second->second->size >= need) {
            cache_.splice(cache_.begin(), cache_, hit->second);
            return hit->second->second;
        }
        verified = verified_[b] != 0;
    }
    thread_local bgzf::Inflater inflater;
    thread_local std::vector<std::uint8_t> raw(bgzf::MAX_BLOCK);
    const std::uint64_t c = blocks_[b].first;
    // The block's own bytes where the next block's start says where it ends.
    const std::size_t span = b + 1 < blocks_.size() && blocks_[b + 1].first - c <= raw.size()
                                 ? static_cast<std::size_t>(blocks_[b + 1].first - c)
                                 : raw.size();
    const std::size_t n = pread_some(c, span, raw.data());
    std::size_t size = 0;
    try {
        size = bgzf::block_size(raw.data(), n);
    } catch (const bgzf::Fault &e) {
        fault("the block index (.gzi) does not fit this file (at byte " + std::to_string(c) + ": " + e.what() + ")");
    }
    // What the index says the block holds: the distance to the next block's data, or to the end of
    // the data for the last one.
    const std::uint64_t whole = (b + 1 < blocks_.size() ? blocks_[b + 1].second : data_size_) - blocks_[b].second;
    auto data = std::make_shared<Inflated>();
    try {
        // A block's first read checks all of it; later ones stop where they can.
        data->size = verified ? inflater.inflate_prefix(raw.data(), size, data->data.get(), need)
                              : inflater.inflate(raw.data(), size, data->data.get());
    } catch (const bgzf::Fault &e) {
        fault("the BGZF block at byte " + std::to_string(c) + ": " + e.what());
    }
    if (bgzf::data_size(raw.data(), size) != whole || data->size < need)
        fault("the block index (.gzi) does not fit this file (the block at byte " + std::to_string(c) + ")");
    const std::lock_guard<std::mutex> lock(cache_lock_);
    // Data of full size has come through inflate, which compares the CRC; a true prefix is shorter
    // and proves nothing new.
    if (data->size == whole) verified_[b] = 1;
    const auto hit = cached_.find(b);
    if (hit != cached_.end()) {
        // Another thread stored this block meanwhile, and its copy is at least as long, so ours is
        // dropped. Otherwise the longer copy replaces it below.
        if (hit->second->second->size >= data->size) return hit->second->second;
        hit->second->second = data;
        cache_.splice(cache_.begin(), cache_, hit->second);
        return data;
    }
    cache_.emplace_front(b, data);
    cached_[b] = cache_.begin();
    // One insertion adds one entry, so dropping one is enough. The map entry goes first, because
    // its key is read from the list's last element.
    if (cache_.size() > cache_blocks_) {
        cached_.erase(cache_.back().first);
        cache_.pop_back();
    }
    return data;
}

void GenomeFile::read(std::uint64_t from, std::size_t n, std::uint8_t *out) {
    if (!bgzf_) return read_plain(from, n, out);
    if (from + n > data_size_) fault("the index (.fai) does not fit this file: a read ends past its end");
    // Finds the first block that starts after `from` and steps back one. With starts 0, 65280 and
    // 130560, offset 70000 gives block 1 and a skip of 4720.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), from,
                               [](std::uint64_t u, const BlockStart &s) { return u < s.second; });
    std::size_t b = static_cast<std::size_t>(it - blocks_.begin()) - 1;
    while (n > 0) {
        const std::uint64_t skip = from - blocks_[b].second;
        const std::uint64_t whole = (b + 1 < blocks_.size() ? blocks_[b + 1].second : data_size_) - blocks_[b].second;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, whole - skip));
        // Asks for no more of the block than this piece reaches, which lets a verified block be
        // inflated in part.
        const auto data = block(b, static_cast<std::size_t>(skip) + take);
        std::memcpy(out, data->data.get() + skip, take);
        out += take;
        from += take;
        n -= take;
        ++b;
        if (n > 0 && b >= blocks_.size()) fault("the index (.fai) does not fit this file: a read ends past its end");
    }
}

std::size_t GenomeFile::bases(std::size_t r, std::uint64_t start, std::uint64_t end) const {
    // at() throws for a record number out of range; fetch calls this first and can then index
    // records_ directly.
    const FaiRecord &rec = records_.at(r);
    end = std::min(end, rec.length);
    return start < end ? static_cast<std::size_t>(end - start) : 0;
}

void GenomeFile::fetch(std::size_t r, std::uint64_t start, std::uint64_t end, bool minus, std::uint8_t *out) {
    const std::size_t n = bases(r, start, end);
    if (n == 0) return;
    const FaiRecord &rec = records_[r];
    // With offset 6, 60 bases and 61 bytes a line, bases 50 to 130 give from = 56 and to = 138: 82
    // bytes for 80 bases and two line ends.
    const std::uint64_t from = place(rec, start), to = place(rec, start + n - 1) + 1;
    // The bytes from the first base to the last, line ends among them.
    thread_local std::vector<std::uint8_t> raw;
    raw.resize(static_cast<std::size_t>(to - from));
    read(from, raw.size(), raw.data());
    std::size_t put = 0, get = 0;
    std::uint64_t col = start % rec.line_bases;
    const std::size_t gap = static_cast<std::size_t>(rec.line_width - rec.line_bases);
    // Copies a line's bases at a time and steps over the line end. The 80 bases above come as 10,
    // 60 and 10; `get` may pass the end of raw after the last piece, but the loop stops before it
    // is used.
    while (put < n) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - put, rec.line_bases - col));
        std::memcpy(out + put, raw.data() + get, take);
        put += take;
        get += take + gap;
        col = 0;
    }
    if (raw.capacity() > (1u << 20)) std::vector<std::uint8_t>().swap(raw);  // a whole chromosome is not kept
    // start and end count along the forward strand for both strands; the bases are turned round in
    // place afterwards.
    if (minus) {
        std::reverse(out, out + n);
        for (std::size_t j = 0; j < n; ++j) out[j] = COMPLEMENT[out[j]];
    }
}

void GenomeFile::fetch(std::size_t r, std::uint64_t start, std::uint64_t end, bool minus,
                       std::vector<std::uint8_t> &out) {
    // The old size is kept because resize may move the storage: the place to write is worked out
    // from it afterwards. A range without bases leaves out as it was.
    const std::size_t at = out.size();
    out.resize(at + bases(r, start, end));
    fetch(r, start, end, minus, out.data() + at);
}

}  // namespace tavrin::engine::genome
