// A record's sequence as the jobs read it: its lines joined, and its letters
// read as the other tools read them unless the job takes them as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/byte_sink.hpp"
#include "engine/records.hpp"

namespace tavrin::engine {

// Sequence letters as the other tools read them: every lower-case letter as
// upper case (soft-masked N and IUPAC codes included, so that a vocabulary
// holding them finds them), U and u as T.  Every other byte is kept, and
// spaces and tabs are dropped by the caller.
inline constexpr std::array<std::uint8_t, 256> PEER_LETTERS = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = static_cast<std::uint8_t>(b);
    for (std::size_t b = 'a'; b <= 'z'; ++b) t[b] = static_cast<std::uint8_t>(b - 'a' + 'A');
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

// The letters of data read as the other tools read them, in place, spaces
// and tabs kept; whether there were any (for read_as_peers to drop).
// Arithmetic rather than a table, so that the compiler makes vector code of
// it: soft-masked genomes are half lower case.
bool map_as_peers(std::uint8_t *data, std::size_t n) noexcept;

// The sequence of a record's lines.  A sequence on one line (reads, FASTQ)
// is used where it lies unless its letters have to change; anything else is
// put together in a scratch buffer kept from record to record.
class SequenceReader {
  public:
    explicit SequenceReader(bool as_is) : as_is_(as_is) {}
    Bytes operator()(Bytes lines);
    // The bases of `carry` (already without line ends) and then of `lines`.
    Bytes operator()(Bytes lines, Bytes carry);

  private:
    bool as_is_;
    ByteSink scratch_;
};

}  // namespace tavrin::engine
