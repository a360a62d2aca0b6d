/*
 * Reads the bases of genome regions on several threads and hands them to the batch encoders. Rows
 * are first split into runs weighed by their bases; each run then fills one buffer of its own, and
 * the views in `seqs` point into those buffers. The encoders take the same runs object the reading
 * used, so one split serves both steps. The buffers must live until encoding, and any soft-mask
 * weighting, is over, since both read through the views.
 */
#include "engine/batch/regions.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/alphabet.hpp"
#include "engine/base/parallel.hpp"

namespace tavrin::engine {

// The row count is the size of `records`, so the other three vectors are held to it, and later
// indexing by row stays in range. The values themselves are not looked at here.
void check_regions(const Regions &regions) {
    const std::size_t rows = regions.size();
    if (regions.genome == nullptr) throw std::invalid_argument("regions of no genome");
    if (regions.starts.size() != rows || regions.ends.size() != rows || regions.minus.size() != rows)
        throw std::invalid_argument("names, starts, ends and strands differ in length");
}

namespace {

// A null genome is allowed for, because runs are sized before read_regions or read_edited checks
// the regions.
std::size_t least_read_bytes(const Regions &regions) noexcept {
    return regions.genome != nullptr && regions.genome->bgzf() ? std::size_t{16} << 10 : std::size_t{256} << 10;
}

}  // namespace

std::size_t region_bytes(const Regions &regions) noexcept {
    std::size_t bytes = 0;
    // The vectors may not have been checked yet, so the loop stops at the shortest of the three. A
    // start of -5 with an end of 10 counts 10 bases. An end past its record is not cut here, which
    // only makes the weight larger.
    for (std::size_t j = 0; j < regions.size() && j < regions.ends.size() && j < regions.starts.size(); ++j)
        if (regions.ends[j] > regions.starts[j]) bytes += static_cast<std::size_t>(regions.ends[j] - std::max<std::int64_t>(regions.starts[j], 0));
    return bytes;
}

RowSplit read_split(const Regions &regions, unsigned threads) {
    return RowSplit(regions.size(), threads, 32, region_bytes(regions), least_read_bytes(regions));
}

RowRuns region_runs(const RowTokenizer &tokenizer, const Regions &regions, unsigned threads) {
    // The smaller threshold wins: a plain genome under BPE splits at 8 KiB for the merges, a BGZF
    // one under a table rule at 16 KiB for the inflating.
    return RowRuns(tokenizer, regions.size(), threads, region_bytes(regions),
                   std::min(RowRuns::least_bytes_of(tokenizer.rule()), least_read_bytes(regions)));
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
        // Summed first so that the run's buffer is allocated once: growing it later would leave
        // the views already in `seqs` dangling.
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

RegionBases read_edited(const Regions &regions, const Edits &edits, const RowSplit &runs) {
    check_regions(regions);
    const std::size_t rows = regions.size();
    // The size test comes before back(), which needs a non-empty vector. The last offset matching
    // `alts`, with the test below that offsets do not fall, keeps each allele's bytes inside
    // `alts`.
    if (edits.positions.size() != rows || edits.ref_lengths.size() != rows || edits.alt_offsets.size() != rows + 1 ||
        edits.alt_offsets.back() != edits.alts.size())
        throw std::invalid_argument("the edits and the regions differ in length");
    genome::GenomeFile &genome = *regions.genome;
    // Passing also proves start <= end, so the unsigned lengths taken in the threads cannot wrap.
    for (std::size_t j = 0; j < rows; ++j)
        if (edits.positions[j] < regions.starts[j] || edits.positions[j] > regions.ends[j] ||
            edits.ref_lengths[j] < 0 || edits.alt_offsets[j] > edits.alt_offsets[j + 1])
            throw std::invalid_argument("edit " + std::to_string(j) + " lies outside its region");
    RegionBases out;
    out.buffers.resize(runs.size());
    out.seqs.resize(rows);
    each_part(runs.size(), [&](std::size_t run) {
        std::size_t total = 0;
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j)
            total += static_cast<std::size_t>(regions.ends[j] - regions.starts[j]);
        auto &buffer = out.buffers[run];
        buffer.reset(new std::uint8_t[std::max<std::size_t>(total, 1)]);
        for (std::size_t j = runs.first(run), at = 0; j < runs.end(run); ++j) {
            const auto record = static_cast<std::size_t>(regions.records[j]);
            const auto start = static_cast<std::uint64_t>(regions.starts[j]);
            const auto position = static_cast<std::uint64_t>(edits.positions[j]);
            const std::size_t room = static_cast<std::size_t>(regions.ends[j] - regions.starts[j]);
            std::uint8_t *into = buffer.get() + at;
            // The bases before the allele (the region lies in its record: no clipping here).
            std::size_t n = genome.bases(record, start, position);
            genome.fetch(record, start, position, false, into);
            const std::uint8_t *alt = edits.alts.data() + edits.alt_offsets[j];
            // Region 100 to 110, position 104, REF of 1 and an allele of 3: 4 bases, then 3, then
            // 3 from 105 on, 10 in all. With a REF of 3 and an allele of 1, the rest is 5 bases
            // from 107, reaching past the region's end to 112.
            const std::size_t alt_size = std::min<std::size_t>(edits.alt_offsets[j + 1] - edits.alt_offsets[j], room - n);
            std::memcpy(into + n, alt, alt_size);
            n += alt_size;
            const std::uint64_t after = position + static_cast<std::uint64_t>(edits.ref_lengths[j]);
            const std::size_t rest = genome.bases(record, after, after + (room - n));
            genome.fetch(record, after, after + rest, false, into + n);
            n += rest;
            // The parts are joined in forward order and turned once, so the allele is complemented
            // with its surroundings.
            if (regions.minus[j] != 0) reverse_complement(into, n);
            out.seqs[j] = {into, n};
            // Advances by the full room even when the row came out shorter, in step with how
            // `total` was summed.
            at += room;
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
FlatBatch<Id> encode_regions_flat(RowRuns &runs, const Regions &regions, bool specials,
                                  std::optional<float> soft_mask_weight) {
    const RegionBases bases = read_regions(regions, runs);
    FlatBatch<Id> out = encode_flat<Id>(runs, bases.seqs, specials);
    if (soft_mask_weight && out.fault.row == NO_WINDOW)
        out.weights = soft_mask_weights(runs, bases.seqs, out.offsets.get(), specials, *soft_mask_weight);
    return out;
}

#define TAVRIN_REGIONS(Id)                                                                 \
    template PaddedBatch<Id> encode_regions<Id>(RowRuns &, const Regions &, const Padding &); \
    template FlatBatch<Id> encode_regions_flat<Id>(RowRuns &, const Regions &, bool, std::optional<float>);
TAVRIN_REGIONS(std::int32_t)
TAVRIN_REGIONS(std::int64_t)
TAVRIN_REGIONS(std::uint16_t)
#undef TAVRIN_REGIONS

}  // namespace tavrin::engine
