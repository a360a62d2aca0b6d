#include "engine/output/token_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/alphabet.hpp"
#include "engine/records/sequence.hpp"

namespace tavrin::engine {

namespace {

constexpr std::size_t MAX_OFFSET = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void put_offset(ByteSink &offsets, std::size_t at) {
    if (at > MAX_OFFSET) throw std::length_error("a block of records has more than 2**31 - 1 IDs or name bytes");
    const auto value = static_cast<std::int32_t>(at);
    offsets.put(&value, sizeof value);
}

// The first word of a header line: what most tools call the record's name.
Bytes name_of(Bytes header) noexcept {
    std::size_t n = 0;
    while (n < header.size && header.data[n] != ' ' && header.data[n] != '\t') ++n;
    return {header.data, n};
}

// With texts the IDs are made outside the engine: the rows need no vocabulary.
Rule row_rule(const TokenOptions &options) {
    if (!options.texts) return options.rule;
    Rule rule;
    rule.scheme = Scheme::bytes;
    return rule;
}

class TokenWriter {
  public:
    TokenWriter(const TokenOptions &options, const Vocabulary *vocabulary, TokenColumns &columns)
        : options_(options), tokenizer_(row_rule(options), vocabulary),
          columns_(columns), sequence_(options.rule.as_is) {}

    // False stops the parse: a window without an ID.
    bool operator()(const Record &record, const Part &part) {
        const Bytes seq = sequence_(record.lines, part.carry);
        const Bytes name = name_of(record.header);
        if (!record_rows(name, seq, part)) {
            // None of the record's rows: the output ends with the record before.
            for (std::size_t i = 0; i < sizes_.size(); ++i) columns_.all()[i]->truncate(sizes_[i]);
            done_.rows = rows_before_;
            return false;
        }
        done_.records += part.last ? 1 : 0;
        done_.bases += seq.size - part.carry.size;
        return true;
    }

    TokenBlock done_;

  private:
    // The rows of a record, or of the part of one that `seq` holds: the
    // bases from part.offset - carry on.
    bool record_rows(Bytes name, Bytes seq, const Part &part) {
        for (std::size_t i = 0; i < sizes_.size(); ++i) sizes_[i] = columns_.all()[i]->size();
        rows_before_ = done_.rows;
        const std::size_t width = options_.window;
        if (width == 0) return rows(name, seq, 0);  // never in parts
        // Windows start every width - overlap bases; the last is the first
        // that reaches the record's end, and an empty record is one empty
        // row.  A window is written with the part its last base is in (the
        // carry holds the bases before), the last window with the last part.
        const std::size_t step = width - options_.overlap;
        const auto here = static_cast<std::size_t>(part.offset);  // the part's first base in the record
        const std::size_t first_base = here - part.carry.size;  // seq[0]'s place in the record
        const std::size_t end = first_base + seq.size;
        const auto up = [step](std::size_t at) { return (at + step - 1) / step * step; };
        const std::size_t last_start = end <= width ? 0 : up(end - width);  // with the last part
        for (std::size_t start = up(here + 1 > width ? here + 1 - width : 0);; start += step) {
            if (part.last ? start > last_start : start + width > end) return true;
            // The cutter carries the bases a window needs from before its
            // part; a window that reaches before them is the engine's fault,
            // never a read outside the block.
            if (start < first_base)
                throw std::logic_error("a window at " + std::to_string(start) + " reaches before the " +
                                       std::to_string(part.carry.size) + " bases carried into its block");
            const std::size_t stop = std::min(start + width, end);
            if (!rows(name, {seq.data + (start - first_base), stop - start}, start)) return false;
        }
    }

    // The row of `bases` and, with both strands, that of their reverse complement.
    bool rows(Bytes name, Bytes bases, std::size_t start) {
        if (bases.size < options_.min_length) return true;
        if (!row(name, bases, start, '+')) return false;
        if (!options_.both_strands) return true;
        reverse_.resize(bases.size);
        reverse_complement(bases, reverse_.data());
        return row(name, {reverse_.data(), bases.size}, start, '-');
    }

    bool row(Bytes name, Bytes bases, std::size_t start, char strand) {
        if (options_.texts) {
            columns_.ids.put(bases.data, bases.size);
            put_offset(columns_.id_offsets, columns_.ids.size());
        } else if (!ids(bases, start, strand)) {
            return false;
        }
        columns_.names.put(name.data, name.size);
        put_offset(columns_.name_offsets, columns_.names.size());
        const auto at = static_cast<std::int64_t>(start);
        columns_.starts.put(&at, sizeof at);
        columns_.strands.put(strand);
        done_.rows += 1;
        return true;
    }

    // The row's IDs, between its specials when they are asked for.
    bool ids(Bytes bases, std::size_t start, char strand) {
        const Rule &rule = options_.rule;
        const std::vector<TokenId> none;
        const std::vector<TokenId> &prefix = options_.specials ? rule.prefix : none;
        const std::vector<TokenId> &suffix = options_.specials ? rule.suffix : none;
        const std::size_t before = columns_.ids.size() / sizeof(TokenId);
        const std::size_t most = tokenizer_.most(bases.size);
        auto *out = reinterpret_cast<TokenId *>(columns_.ids.room((prefix.size() + most + suffix.size()) * sizeof(TokenId)));
        std::copy(prefix.begin(), prefix.end(), out);
        const RowIds done = tokenizer_.write(bases, most, out + prefix.size());
        if (done.missing != NO_WINDOW) {
            done_.missing_window = strand == '+' ? start + done.missing : start;
            return false;
        }
        std::copy(suffix.begin(), suffix.end(), out + prefix.size() + done.count);
        const std::size_t count = prefix.size() + done.count + suffix.size();
        columns_.ids.advance(count * sizeof(TokenId));
        put_offset(columns_.id_offsets, before + count);
        return true;
    }

    const TokenOptions &options_;
    RowTokenizer tokenizer_;  // one a block: each block is on a thread of its own
    TokenColumns &columns_;
    SequenceReader sequence_;
    std::vector<std::uint8_t> reverse_;
    std::array<std::size_t, 6> sizes_{};  // of the columns before the record
    std::size_t rows_before_ = 0;
};

}  // namespace

TokenBlock tokenize_records(const TokenOptions &options, const Vocabulary *vocabulary, Bytes block,
                            const Piece &piece, TokenColumns &columns) {
    if (columns.id_offsets.size() == 0) put_offset(columns.id_offsets, 0);
    if (columns.name_offsets.size() == 0) put_offset(columns.name_offsets, 0);
    TokenWriter writer(options, vocabulary, columns);
    bool stopped = false;
    const Parsed parsed = parse_parts(options.format, block, piece, [&](const Record &record, const Part &part) {
        if (!stopped) stopped = !writer(record, part);
    });
    TokenBlock done = writer.done_;
    if (!stopped) done.fault = parsed.fault;
    return done;
}

std::vector<std::int32_t> row_records(const TokenColumns &columns, std::size_t rows) {
    std::vector<std::int32_t> records(rows);
    const auto *starts = reinterpret_cast<const std::int64_t *>(columns.starts.data());
    const char *strands = columns.strands.data();
    std::int32_t record = 0;
    for (std::size_t j = 0; j < rows; ++j) {
        if (starts[j] == 0 && strands[j] == '+') ++record;
        records[j] = record;
    }
    return records;
}

std::vector<std::size_t> deal_rows(const TokenColumns &columns, const std::vector<std::int32_t> &records,
                                   std::size_t rows, std::vector<TokenColumns> &out,
                                   std::vector<std::vector<std::int32_t>> &out_records) {
    const std::size_t n = out.size();
    out_records.assign(n, {});
    std::vector<std::size_t> counts(n, 0);
    for (TokenColumns &c : out) {
        for (ByteSink *sink : c.all()) sink->clear();
        put_offset(c.id_offsets, 0);
        put_offset(c.name_offsets, 0);
    }
    const auto *name_offsets = reinterpret_cast<const std::int32_t *>(columns.name_offsets.data());
    const auto *id_offsets = reinterpret_cast<const std::int32_t *>(columns.id_offsets.data());
    const auto *starts = reinterpret_cast<const std::int64_t *>(columns.starts.data());
    for (std::size_t j = 0; j < rows; ++j) {
        TokenColumns &c = out[j % n];
        c.names.put(columns.names.data() + name_offsets[j], static_cast<std::size_t>(name_offsets[j + 1] - name_offsets[j]));
        put_offset(c.name_offsets, c.names.size());
        c.starts.put(starts + j, sizeof *starts);
        c.strands.put(columns.strands.data()[j]);
        c.ids.put(columns.ids.data() + static_cast<std::size_t>(id_offsets[j]) * sizeof(TokenId),
                  static_cast<std::size_t>(id_offsets[j + 1] - id_offsets[j]) * sizeof(TokenId));
        put_offset(c.id_offsets, c.ids.size() / sizeof(TokenId));
        if (!records.empty()) out_records[j % n].push_back(records[j]);
        ++counts[j % n];
    }
    return counts;
}

}  // namespace tavrin::engine
