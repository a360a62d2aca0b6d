// The dataset job's work on a block: every record (or each window of it, on
// one strand or both) as a row of its name, its place and its IDs by a
// rule of token_rules.hpp, or its bases as text for an encoder outside the
// engine, in columns ready for Parquet (values and offsets).  Plain C++ over
// bytes; the caller owns the buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/byte_sink.hpp"
#include "engine/tokens/kmer_ids.hpp"
#include "engine/records/records.hpp"
#include "engine/tokens/token_rules.hpp"

namespace tavrin::engine {

struct TokenOptions {
    Format format = Format::fasta;
    Rule rule;               // its specials put around each row when `specials`
    bool specials = false;
    // Rows' bases themselves in the ID column, as bytes, for an encoder
    // outside the engine (the rule then only says how letters are read).
    bool texts = false;
    // Rows of at most `window` bases starting every window - overlap bases
    // (0: a record is one row), the reverse complement's row after each,
    // and no row of fewer than min_length bases.
    std::size_t window = 0;
    std::size_t overlap = 0;
    bool both_strands = false;
    std::size_t min_length = 0;
};

// Columns of a block, each a run of native-endian integers or of bytes.
struct TokenColumns {
    ByteSink names;         // each row's record name: its header up to the first space or tab
    ByteSink name_offsets;  // int32, rows + 1 of them, from 0
    ByteSink starts;        // int64, where each row's bases start in its record
    ByteSink strands;       // a byte a row, '+' or '-'
    ByteSink ids;           // int32 (bytes of bases, with texts)
    ByteSink id_offsets;    // int32, rows + 1 of them, from 0

    // The six, for what is done to each alike.
    std::array<ByteSink *, 6> all() noexcept { return {&names, &name_offsets, &starts, &strands, &ids, &id_offsets}; }
};

struct TokenBlock {
    std::size_t records = 0;  // records whose rows are all written
    std::size_t rows = 0;     // rows written
    std::size_t bases = 0;    // sequence bytes read
    Fault fault = Fault::none;
    // When the vocabulary has no unknown ID: the record after the last one
    // written has a window at this start (in the record) without an ID.
    std::size_t missing_window = NO_WINDOW;
};

// Appends every record of `block` to `columns`, up to the first FASTQ record
// that is malformed or cut short, or the first with a token not in a
// vocabulary without an unknown ID.  `vocabulary` may be null where the rule
// needs none.  A block may hold part of a record (with
// windows only): `piece` says where it stands.  Throws std::length_error
// when a block would hold more names or IDs than an int32 offset reaches.
TokenBlock tokenize_records(const TokenOptions &options, const Vocabulary *vocabulary, Bytes block,
                            const Piece &piece, TokenColumns &columns);

// Each row's record, counted from the block's first row: a record's first
// row is its window at 0 on the forward strand (it has one, if it has a
// row), so 0 is the record a block cut from a long one continues.  The
// count of records begun is the last entry.
std::vector<std::int32_t> row_records(const TokenColumns &columns, std::size_t rows);

// Rows j, j + n, j + 2n, ... of `columns` (and of `records`, one a row, or
// none) as columns of their own, for each j below n, in `out` (n of them,
// emptied first), for rows dealt to n files in turn.  Returns the rows of each.
std::vector<std::size_t> deal_rows(const TokenColumns &columns, const std::vector<std::int32_t> &records,
                                   std::size_t rows, std::vector<TokenColumns> &out,
                                   std::vector<std::vector<std::int32_t>> &out_records);

}  // namespace tavrin::engine
