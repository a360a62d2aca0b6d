#include "engine/regions.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace tavrin::engine {
namespace {

// fn(part) for parts 0 .. n - 1, each on a thread of its own (part 0 on
// this one); the first exception is thrown here once all are done.
template <class Fn>
void each_part(std::size_t n, Fn &&fn) {
    std::vector<std::exception_ptr> failed(n);
    auto run = [&](std::size_t part) {
        try {
            fn(part);
        } catch (...) {
            failed[part] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    for (std::size_t part = 1; part < n; ++part) threads.emplace_back(run, part);
    run(0);
    for (auto &t : threads) t.join();
    for (const auto &e : failed)
        if (e) std::rethrow_exception(e);
}

// A run of rows: their bases, read into one buffer, and a tokenizer of its own.
struct RowRun {
    std::size_t first = 0, rows = 0;
    std::unique_ptr<std::uint8_t[]> bases;
    std::vector<Bytes> seqs;
    RowTokenizer tokenizer;
    BatchFault fault;
};

}  // namespace

template <class Id>
PaddedBatch<Id> encode_regions(genome::GenomeFile &genome, const RowTokenizer &tokenizer, const Regions &regions,
                               bool specials, std::int64_t max_length, bool truncation, std::int64_t pad,
                               PaddingSide side, unsigned threads) {
    const std::size_t rows = regions.size();
    // Some 32 rows a thread at least: a thread costs tens of microseconds.
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows / 32));
    std::vector<RowRun> parts;
    parts.reserve(n);
    for (std::size_t p = 0; p < n; ++p)
        parts.push_back(RowRun{p * rows / n, (p + 1) * rows / n - p * rows / n, {}, {}, tokenizer, {}});
    std::vector<std::size_t> counts(rows);
    each_part(n, [&](std::size_t p) {
        RowRun &part = parts[p];
        auto record = [&](std::size_t j) { return static_cast<std::size_t>(regions.records[j]); };
        auto start = [&](std::size_t j) { return static_cast<std::uint64_t>(regions.starts[j]); };
        auto end = [&](std::size_t j) { return static_cast<std::uint64_t>(regions.ends[j]); };
        std::size_t total = 0;
        for (std::size_t j = part.first; j < part.first + part.rows; ++j)
            total += genome.bases(record(j), start(j), end(j));
        part.bases.reset(new std::uint8_t[std::max<std::size_t>(total, 1)]);
        part.seqs.resize(part.rows);
        for (std::size_t i = 0, at = 0; i < part.rows; ++i) {
            const std::size_t j = part.first + i, n = genome.bases(record(j), start(j), end(j));
            genome.fetch(record(j), start(j), end(j), regions.minus[j] != 0, part.bases.get() + at);
            part.seqs[i] = {part.bases.get() + at, n};
            counts[j] = part.tokenizer.count(part.seqs[i]);
            at += n;
        }
    });
    const BatchShape shape = shape_of(std::move(counts), specials ? tokenizer.rule().specials() : 0, max_length,
                                      truncation);
    PaddedBatch<Id> out;
    out.width = shape.width;
    bool padded = false;
    for (std::size_t j = 0; j < rows; ++j) padded = padded || shape.tokens(j) < shape.width;
    const Id pad_id = padded ? special_id<Id>(pad, "padding") : Id{};
    out.ids.reset(new Id[std::max<std::size_t>(rows * shape.width, 1)]);
    out.mask.reset(new Id[std::max<std::size_t>(rows * shape.width, 1)]);
    each_part(n, [&](std::size_t p) {
        RowRun &part = parts[p];
        BatchShape own{shape.width,
                       {shape.body.begin() + static_cast<std::ptrdiff_t>(part.first),
                        shape.body.begin() + static_cast<std::ptrdiff_t>(part.first + part.rows)},
                       shape.specials};
        part.fault = fill_padded(part.tokenizer, part.seqs, own, pad_id, side, out.ids.get() + part.first * shape.width,
                                 out.mask.get() + part.first * shape.width);
    });
    for (const RowRun &part : parts)
        if (part.fault.row != NO_WINDOW) {
            out.fault = {part.first + part.fault.row, part.fault.at};
            break;
        }
    return out;
}

#define TAVRIN_REGIONS(Id)                                                                                         \
    template PaddedBatch<Id> encode_regions<Id>(genome::GenomeFile &, const RowTokenizer &, const Regions &, bool,  \
                                                std::int64_t, bool, std::int64_t, PaddingSide, unsigned);
TAVRIN_REGIONS(std::int32_t)
TAVRIN_REGIONS(std::int64_t)
TAVRIN_REGIONS(std::uint16_t)

}  // namespace tavrin::engine
