// samtools' FASTA index (.fai): each record's name, length and line
// layout, where its bases start; the rule by which samtools makes it, a line
// at a time; and its text.  Nothing here reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::engine::genome {

// One line of a .fai: where a record's bases start (in the data, inflated
// for BGZF) and how its lines are laid out.
struct FaiRecord {
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::uint64_t line_bases = 0;
    std::uint64_t line_width = 0;
};

// Where base i of a record lies in the data (no wrap for a record whose
// last base fits: checked when the index is taken).
inline std::uint64_t place(const FaiRecord &r, std::uint64_t i) noexcept {
    return r.offset + i / r.line_bases * r.line_width + i % r.line_bases;
}

// Whether the record's last base lies before `end` (an index's numbers may
// be anything: the sum is checked for wrapping).
bool ends_before(const FaiRecord &r, std::uint64_t end) noexcept;

// The .fai text, as samtools faidx writes it, and back (InputFault naming
// path and the line for text that is not a FASTA index).
std::string fai_text(const std::vector<FaiRecord> &records);
std::vector<FaiRecord> parse_fai(const std::string &text, const std::string &path);

// samtools' indexing rule, a line at a time: a header starts a record; its
// sequence lines are all as wide as the first, but for a last one that may
// be shorter; blank lines may only follow a record's sequence.  A record
// without bases is left out, and a name met again keeps its first record.
// InputFault names path and the line at fault.
class FaiBuilder {
  public:
    explicit FaiBuilder(std::string path) : path_(std::move(path)) {}

    // The next n bytes of data, which start at data offset `at`.
    void feed(const std::uint8_t *p, std::size_t n, std::uint64_t at);
    // The records, once the data ends at `at`.
    std::vector<FaiRecord> finish(std::uint64_t at);

  private:
    enum class Line { none, header, blank, cr, sequence };
    enum class State { out, sequence };

    [[noreturn]] void fail(std::uint64_t line, const std::string &what) const;
    void start_line(std::uint8_t c);
    void take(const std::uint8_t *p, std::size_t n);
    // The line ends (next: where the next one starts).
    void end_line(std::uint64_t next, bool at_eof = false);
    void insert();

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

}  // namespace tavrin::engine::genome
