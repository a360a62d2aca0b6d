// The file job's work on a block: every record as '>' + its header line, the
// protein on one line.  Plain C++ over bytes; the caller owns both buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/byte_sink.hpp"
#include "engine/records/records.hpp"
#include "engine/records/sequence.hpp"

namespace tavrin::engine {

struct ProteinOptions {
    Format format = Format::fasta;
    bool bidi = false;    // translate_bidi rather than translate_linear
    bool reduce = false;  // each protein through the reduced alphabet
    bool as_is = false;   // sequence bytes translated as they are
};

struct ProteinCounts {
    std::size_t records = 0;   // proteins written
    std::size_t bases = 0;     // sequence bytes translated (after the letters were read)
    std::size_t residues = 0;  // protein letters written
};

struct ProteinBlock {
    ProteinCounts counts;
    Fault fault = Fault::none;  // at record number counts.records (from 0) of the block
};

// Appends the protein FASTA of every record of `block` to `out`, up to the
// first FASTQ record that is malformed or cut short.  A block may hold part
// of a record (linear translation only, with a carry of two bases): `piece`
// says where it stands.
ProteinBlock translate_records(const ProteinOptions &options, Bytes block, const Piece &piece, ByteSink &out);

}  // namespace tavrin::engine
