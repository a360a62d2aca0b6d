// Regions of a genome as a batch: their bases read on a few threads, a run
// of rows each, then one call of the batch rule (batch.hpp).  Plain C++ over
// the genome file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// std::invalid_argument unless there is a genome and every region has all
// its fields (the caller has checked their values: a record the genome
// lacks is std::out_of_range).
void check_regions(const Regions &regions);
// The regions' bases (reverse-complemented on the minus strand), read in
// runs of rows, a thread each.
RegionBases read_regions(const Regions &regions, const RowSplit &runs);

template <class Id>
PaddedBatch<Id> encode_regions(RowRuns &runs, const Regions &regions, const Padding &padding);
template <class Id>
FlatBatch<Id> encode_regions_flat(RowRuns &runs, const Regions &regions, bool specials);

}  // namespace tavrin::engine
