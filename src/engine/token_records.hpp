// The dataset job's work on a block: every record as its name and the IDs of
// its k-mer windows, in columns ready for Arrow (values and offsets).  Plain
// C++ over bytes; the caller owns the buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/byte_sink.hpp"
#include "engine/kmer_ids.hpp"
#include "engine/records.hpp"

namespace tavrin::engine {

struct TokenOptions {
    Format format = Format::fasta;
    int k = 6;
    std::size_t stride = 1;
    bool as_is = false;
};

// Columns of a block, each a run of native-endian int32 or of bytes.
struct TokenColumns {
    ByteSink names;         // each record's name: its header up to the first space or tab
    ByteSink name_offsets;  // int32, records + 1 of them, from 0
    ByteSink ids;           // int32
    ByteSink id_offsets;    // int32, records + 1 of them, from 0
};

struct TokenBlock {
    std::size_t records = 0;  // rows written
    std::size_t bases = 0;    // sequence bytes read
    Fault fault = Fault::none;
    // When the vocabulary has no unknown ID: the record after the last one
    // written has a window at this start without an ID.
    std::size_t missing_window = NO_WINDOW;
};

// Appends every record of `block` to `columns`, up to the first FASTQ record
// that is malformed or cut short, or the first with a window not in a
// vocabulary without an unknown ID.  Throws std::length_error when a block
// would hold more names or IDs than an int32 offset reaches.
TokenBlock tokenize_records(const TokenOptions &options, const Vocabulary &vocabulary, Bytes block,
                            TokenColumns &columns);

}  // namespace tavrin::engine
