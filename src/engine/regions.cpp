/*
 * Turns genome regions into one padded batch in two passes over the same runs of rows. The first
 * pass fetches the bases of each run and counts the tokens of its rows; the batch's width then
 * comes from all the counts together, and fill_padded makes the second pass to write IDs and mask.
 * The bases stay in memory between the passes, because the second reads them again.
 */
#include "engine/regions.hpp"

#include <algorithm>

#include "engine/parallel.hpp"

namespace tavrin::engine {

template <class Id>
PaddedBatch<Id> encode_regions(genome::GenomeFile &genome, const RowTokenizer &tokenizer, const Regions &regions,
                               bool specials, std::int64_t max_length, bool truncation, std::int64_t pad,
                               PaddingSide side, unsigned threads) {
    const std::size_t rows = regions.size();
    RowRuns runs(tokenizer, rows, threads);
    // Each run's bases, read into one buffer of its own.
    std::vector<std::unique_ptr<std::uint8_t[]>> bases(runs.size());
    // Views into the buffers of `bases`, which therefore have to live until fill_padded returns.
    std::vector<Bytes> seqs(rows);
    std::vector<std::size_t> counts(rows);
    each_part(runs.size(), [&](std::size_t run) {
        auto record = [&](std::size_t j) { return static_cast<std::size_t>(regions.records[j]); };
        auto start = [&](std::size_t j) { return static_cast<std::uint64_t>(regions.starts[j]); };
        auto end = [&](std::size_t j) { return static_cast<std::uint64_t>(regions.ends[j]); };
        std::size_t total = 0;
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) total += genome.bases(record(j), start(j), end(j));
        bases[run].reset(new std::uint8_t[std::max<std::size_t>(total, 1)]);
        // The rows lie end to end: lengths 5, 0 and 7 start at 0, 5 and 5 in a buffer of 12 bytes.
        // The lengths come from the same call that sized the buffer, so the last row ends exactly
        // at its end.
        for (std::size_t j = runs.first(run), at = 0; j < runs.end(run); ++j) {
            const std::size_t n = genome.bases(record(j), start(j), end(j));
            genome.fetch(record(j), start(j), end(j), regions.minus[j] != 0, bases[run].get() + at);
            seqs[j] = {bases[run].get() + at, n};
            counts[j] = runs.tokenizer(run).count(seqs[j]);
            at += n;
        }
    });
    const BatchShape shape = shape_of(std::move(counts), specials ? tokenizer.rule().specials() : 0, max_length,
                                      truncation);
    PaddedBatch<Id> out;
    out.width = shape.width;
    bool padded = false;
    // The padding ID is looked up only if some row is shorter than the width, so a batch of equal
    // rows works without one.
    for (std::size_t j = 0; j < rows; ++j) padded = padded || shape.tokens(j) < shape.width;
    const Id pad_id = padded ? special_id<Id>(pad, "padding") : Id{};
    out.ids.reset(new Id[std::max<std::size_t>(rows * shape.width, 1)]);
    out.mask.reset(new Id[std::max<std::size_t>(rows * shape.width, 1)]);
    out.fault = fill_padded(runs, seqs, shape, pad_id, side, out.ids.get(), out.mask.get());
    return out;
}

// The template's body is visible in this source file alone, so an ID type needs a line here before
// other sources can link against it.
#define TAVRIN_REGIONS(Id)                                                                                         \
    template PaddedBatch<Id> encode_regions<Id>(genome::GenomeFile &, const RowTokenizer &, const Regions &, bool,  \
                                                std::int64_t, bool, std::int64_t, PaddingSide, unsigned);
TAVRIN_REGIONS(std::int32_t)
TAVRIN_REGIONS(std::int64_t)
TAVRIN_REGIONS(std::uint16_t)

}  // namespace tavrin::engine
