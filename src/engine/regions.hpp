// Regions of a genome to the padded rows of a batch: read and tokenized on a
// few threads of their own, each taking a run of rows.  Plain C++ over the
// genome file and output arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/batch.hpp"
#include "engine/genome.hpp"
#include "engine/token_rules.hpp"

namespace tavrin::engine {

struct Regions {
    std::vector<std::int64_t> records, starts, ends;
    std::vector<std::uint8_t> minus;
    std::size_t size() const noexcept { return records.size(); }
};

template <class Id>
struct PaddedBatch {
    std::unique_ptr<Id[]> ids, mask;  // rows x width, every one written
    std::size_t width = 0;
    BatchFault fault;
};

// As shape_batch and fill_padded make the batch of the regions' sequences;
// pad: the padding ID (std::invalid_argument when a row needs padding and
// there is none).
template <class Id>
PaddedBatch<Id> encode_regions(genome::GenomeFile &genome, const RowTokenizer &tokenizer, const Regions &regions,
                               bool specials, std::int64_t max_length, bool truncation, std::int64_t pad,
                               PaddingSide side, unsigned threads);

}  // namespace tavrin::engine
