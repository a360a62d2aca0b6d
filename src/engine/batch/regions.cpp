#include "engine/batch/regions.hpp"

#include <algorithm>
#include <string>

#include "engine/base/parallel.hpp"

namespace tavrin::engine {

void check_regions(const Regions &regions) {
    const std::size_t rows = regions.size();
    if (regions.genome == nullptr) throw std::invalid_argument("regions of no genome");
    if (regions.starts.size() != rows || regions.ends.size() != rows || regions.minus.size() != rows)
        throw std::invalid_argument("names, starts, ends and strands differ in length");
}

RegionBases read_regions(const Regions &regions, const RowSplit &runs) {
    check_regions(regions);
    genome::GenomeFile &genome = *regions.genome;
    RegionBases out;
    out.buffers.resize(runs.size());
    out.seqs.resize(regions.size());
    auto record = [&](std::size_t j) { return static_cast<std::size_t>(regions.records[j]); };
    auto start = [&](std::size_t j) { return static_cast<std::uint64_t>(regions.starts[j]); };
    auto end = [&](std::size_t j) { return static_cast<std::uint64_t>(std::max<std::int64_t>(regions.ends[j], 0)); };
    each_part(runs.size(), [&](std::size_t run) {
        std::size_t total = 0;
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) total += genome.bases(record(j), start(j), end(j));
        auto &buffer = out.buffers[run];
        buffer.reset(new std::uint8_t[std::max<std::size_t>(total, 1)]);
        for (std::size_t j = runs.first(run), at = 0; j < runs.end(run); ++j) {
            const std::size_t n = genome.bases(record(j), start(j), end(j));
            genome.fetch(record(j), start(j), end(j), regions.minus[j] != 0, buffer.get() + at);
            out.seqs[j] = {buffer.get() + at, n};
            at += n;
        }
    });
    return out;
}

template <class Id>
PaddedBatch<Id> encode_regions(RowRuns &runs, const Regions &regions, const Padding &padding) {
    const RegionBases bases = read_regions(regions, runs);
    return encode_padded<Id>(runs, bases.seqs, padding);
}

template <class Id>
FlatBatch<Id> encode_regions_flat(RowRuns &runs, const Regions &regions, bool specials) {
    const RegionBases bases = read_regions(regions, runs);
    return encode_flat<Id>(runs, bases.seqs, specials);
}

#define TAVRIN_REGIONS(Id)                                                                 \
    template PaddedBatch<Id> encode_regions<Id>(RowRuns &, const Regions &, const Padding &); \
    template FlatBatch<Id> encode_regions_flat<Id>(RowRuns &, const Regions &, bool);
TAVRIN_REGIONS(std::int32_t)
TAVRIN_REGIONS(std::int64_t)
TAVRIN_REGIONS(std::uint16_t)
#undef TAVRIN_REGIONS

}  // namespace tavrin::engine
