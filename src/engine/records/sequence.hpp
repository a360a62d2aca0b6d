// A record's sequence as the jobs read it: its lines joined, and its letters
// read as the other tools read them unless the job takes them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/alphabet.hpp"
#include "engine/base/byte_sink.hpp"
#include "engine/records/records.hpp"

namespace tavrin::engine {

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
