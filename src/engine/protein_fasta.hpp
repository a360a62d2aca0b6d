// The file job's work on a block: every record as '>' + its header line, the
// protein on one line.  Plain C++ over bytes; the caller owns both buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/byte_sink.hpp"
#include "engine/records.hpp"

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

// Sequence letters as the other tools read them: a, c, g and t as upper case,
// U and u as T.  Every other byte is kept (the translation reads each of them
// as X whatever its case), and spaces and tabs are dropped by the caller.
inline constexpr std::array<std::uint8_t, 256> PEER_LETTERS = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = static_cast<std::uint8_t>(b);
    t['a'] = 'A'; t['c'] = 'C'; t['g'] = 'G'; t['t'] = 'T';
    t['u'] = 'T'; t['U'] = 'T';
    return t;
}();

constexpr bool dropped_in_sequence(std::uint8_t b) noexcept { return b == ' ' || b == '\t'; }

// False only when no byte of the sequence would be changed or dropped: none
// is 0x61 or above (lower case, and every non-ASCII byte), 0x20 or below
// (space, tab) or 'U'.  Eight bytes a step; most sequences are upper case.
bool may_change_letters(const std::uint8_t *data, std::size_t n) noexcept;

// The sequence read as the other tools read it, in place; returns its new length.
std::size_t read_as_peers(std::uint8_t *data, std::size_t n) noexcept;

// Appends the protein FASTA of every record of `block` to `out`, up to the
// first FASTQ record that is malformed or cut short.
ProteinBlock translate_records(const ProteinOptions &options, Bytes block, ByteSink &out);

}  // namespace tavrin::engine
