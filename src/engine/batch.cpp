/*
 * Encodes a batch in two passes over the same runs of rows. The first counts each row's IDs and
 * settles a shape, from which the caller sizes its arrays; the second writes IDs, special tokens,
 * padding and mask straight into them. Each run has a tokenizer of its own and writes only its own
 * rows, so the threads share no output and take no lock here. A bad length is thrown as
 * std::invalid_argument, while a token without an ID comes back as a BatchFault.
 */
#include "engine/batch.hpp"

#include <algorithm>

#include "engine/parallel.hpp"

namespace tavrin::engine {

// At least one run is made, even for no rows or threads == 0, so rule() can read the front
// tokenizer. With 100 rows and 8 threads, 100 / 32 gives 3 runs, bounded at 0, 33, 66 and 100.
RowRuns::RowRuns(const RowTokenizer &tokenizer, std::size_t rows, unsigned threads) {
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows / 32));
    tokenizers_.assign(n, tokenizer);
    for (std::size_t run = 0; run <= n; ++run) first_.push_back(run * rows / n);
}

BatchShape shape_batch(RowRuns &runs, const std::vector<Bytes> &seqs, bool specials, std::int64_t max_length,
                       bool truncation) {
    std::vector<std::size_t> counts(seqs.size());
    each_part(runs.size(), [&](std::size_t run) {
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) counts[j] = runs.tokenizer(run).count(seqs[j]);
    });
    return shape_of(std::move(counts), specials ? runs.rule().specials() : 0, max_length, truncation);
}

BatchShape shape_of(std::vector<std::size_t> counts, std::size_t specials, std::int64_t max_length, bool truncation) {
    BatchShape shape;
    shape.specials = specials;
    shape.body = std::move(counts);
    const std::size_t rows = shape.body.size();
    if (max_length < 0) {
        for (std::size_t j = 0; j < rows; ++j) shape.width = std::max(shape.width, shape.tokens(j));
        return shape;
    }
    shape.width = static_cast<std::size_t>(max_length);
    if (shape.width < shape.specials)
        throw std::invalid_argument("max_length must leave room for the special tokens");
    for (std::size_t j = 0; j < rows; ++j) {
        if (shape.tokens(j) <= shape.width) continue;
        if (!truncation)
            throw std::invalid_argument("sequence " + std::to_string(j) + " makes " + std::to_string(shape.tokens(j)) +
                                        " tokens, more than max_length " + std::to_string(shape.width) +
                                        ", and truncation is off");
        // The cut falls on the IDs alone: with width 10 and 2 specials, a row of 15 IDs keeps 8.
        shape.body[j] = shape.width - shape.specials;
    }
    return shape;
}

namespace {

// Row j into out[0 .. shape.tokens(j)): the prefix, the IDs, the suffix.
template <class Id>
std::size_t put_row(RowTokenizer &tokenizer, Bytes seq, const BatchShape &shape, std::size_t j, Id *out) {
    const Rule &rule = tokenizer.rule();
    const bool specials = shape.specials > 0;
    if (specials)
        for (const TokenId id : rule.prefix) *out++ = static_cast<Id>(id);
    // After the prefix loop `out` points at the first ID, so the suffix below is placed by the
    // body's length from there. On a missing ID the row is left without its suffix.
    const RowIds done = tokenizer.write(seq, shape.body[j], out);
    if (done.missing != NO_WINDOW) return done.missing;
    if (specials)
        for (std::size_t i = 0; i < rule.suffix.size(); ++i) out[shape.body[j] + i] = static_cast<Id>(rule.suffix[i]);
    return NO_WINDOW;
}

// fill(tokenizer, j) for each row, a run a thread; the first row of each
// run that has no ID, the earliest of them.
template <class Fill>
BatchFault each_row(RowRuns &runs, Fill &&fill) {
    std::vector<BatchFault> faults(runs.size());
    each_part(runs.size(), [&](std::size_t run) {
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) {
            const std::size_t missing = fill(runs.tokenizer(run), j);
            if (missing != NO_WINDOW) {
                // A run stops at its first fault while the others go on; runs follow row order, so
                // the scan below meets the lowest faulty row first.
                faults[run] = {j, missing};
                return;
            }
        }
    });
    for (const BatchFault &fault : faults)
        if (fault.row != NO_WINDOW) return fault;
    return {};
}

}  // namespace

template <class Id>
BatchFault fill_padded(RowRuns &runs, const std::vector<Bytes> &seqs, const BatchShape &shape, Id pad,
                       PaddingSide side, Id *ids, Id *mask) {
    const std::size_t width = shape.width;
    return each_row(runs, [&](RowTokenizer &tokenizer, std::size_t j) {
        Id *row = ids + j * width, *row_mask = mask + j * width;
        const std::size_t used = shape.tokens(j), padding = width - used;
        const std::size_t first = side == PaddingSide::left ? padding : 0;  // where the tokens start
        const std::size_t missing = put_row(tokenizer, seqs[j], shape, j, row + first);
        if (missing != NO_WINDOW) return missing;
        // One pair of bounds serves both sides: with width 8 and 5 tokens, right padding fills 5
        // to 8, left padding 0 to 3. A full row has first == 0 on either side and fills nothing.
        std::fill(row + (first == 0 ? used : 0), row + (first == 0 ? width : padding), pad);
        std::fill(row_mask, row_mask + width, Id{0});
        std::fill(row_mask + first, row_mask + first + used, Id{1});
        return NO_WINDOW;
    });
}

template <class Id>
BatchFault fill_flat(RowRuns &runs, const std::vector<Bytes> &seqs, const BatchShape &shape,
                     const std::int64_t *offsets, Id *ids) {
    return each_row(runs, [&](RowTokenizer &tokenizer, std::size_t j) {
        return put_row(tokenizer, seqs[j], shape, j, ids + offsets[j]);
    });
}

// The templates are defined here and not in the header, so callers link only against the ID types
// instantiated below.
#define TAVRIN_BATCH(Id)                                                                                          \
    template BatchFault fill_padded<Id>(RowRuns &, const std::vector<Bytes> &, const BatchShape &, Id, PaddingSide, \
                                        Id *, Id *);                                                              \
    template BatchFault fill_flat<Id>(RowRuns &, const std::vector<Bytes> &, const BatchShape &,                 \
                                      const std::int64_t *, Id *);
TAVRIN_BATCH(std::int32_t)
TAVRIN_BATCH(std::int64_t)
TAVRIN_BATCH(std::uint16_t)
#undef TAVRIN_BATCH

}  // namespace tavrin::engine
