// Regions of a genome as a batch: their bases read on a few threads, a run
// of rows each, then one call of the batch rule (batch.hpp).  Plain C++ over
// the genome file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/batch/batch.hpp"
#include "engine/genome/genome.hpp"

namespace tavrin::engine {

// Regions of a genome by record number, start and end (0-based, end
// excluded, clipped to the record) and strand.
struct Regions {
    std::shared_ptr<genome::GenomeFile> genome;
    std::vector<std::int64_t> records, starts, ends;
    std::vector<std::uint8_t> minus;
    std::size_t size() const noexcept { return records.size(); }
};

// The bases of regions, each run's in one buffer of its own.
struct RegionBases {
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<Bytes> seqs;  // region j's bases
};

// The regions' bases, clipped to nothing below 0 (the work RowSplit weighs).
std::size_t region_bytes(const Regions &regions) noexcept;
// Runs of regions to read on up to `threads` threads: a BGZF genome's reads
// inflate blocks, some fifty nanoseconds a base, a plain one's are copies.
RowSplit read_split(const Regions &regions, unsigned threads);
// Runs of regions to read and tokenize by the rule, worth both.
RowRuns region_runs(const RowTokenizer &tokenizer, const Regions &regions, unsigned threads);

// std::invalid_argument unless there is a genome and every region has all
// its fields (the caller has checked their values: a record the genome
// lacks is std::out_of_range).
void check_regions(const Regions &regions);
// The regions' bases (reverse-complemented on the minus strand), read in
// runs of rows, a thread each.
RegionBases read_regions(const Regions &regions, const RowSplit &runs);

// An allele put into each region: region j's bases with REF's span, from
// positions[j] for ref_lengths[j] bases, replaced by alts[j] (bytes
// end to end, offsets alt_offsets[j] .. [j + 1]).
struct Edits {
    std::vector<std::int64_t> positions, ref_lengths;
    std::vector<std::uint8_t> alts;
    std::vector<std::uint64_t> alt_offsets;
};
// The regions' bases with their edits: the bases before the position, the
// allele, then the bases after REF's span, cut to the region's length (or
// shorter, where the record ends first); reverse-complemented on the minus
// strand.  std::invalid_argument for an edit outside its region.
RegionBases read_edited(const Regions &regions, const Edits &edits, const RowSplit &runs);

template <class Id>
PaddedBatch<Id> encode_regions(RowRuns &runs, const Regions &regions, const Padding &padding);
// soft_mask_weight: the batch's weights too, as soft_mask_weights gives them.
template <class Id>
FlatBatch<Id> encode_regions_flat(RowRuns &runs, const Regions &regions, bool specials,
                                  std::optional<float> soft_mask_weight = std::nullopt);

}  // namespace tavrin::engine
