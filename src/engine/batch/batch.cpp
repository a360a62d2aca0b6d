/*
 * Encodes sequences, or pads rows of IDs already made, into arrays it allocates itself. Lengths
 * come first: counts go through shape_of, which fixes the width and cuts long rows, and only then
 * are the arrays made and the rows written. padded() holds the layout of IDs, mask and padding for
 * both encode_padded and pad_rows, which hand it a driver that calls back for each row. Runs write
 * disjoint rows, so nothing is locked here. Bad lengths throw std::invalid_argument; a token
 * without an ID is reported in the result's fault, and the arrays are then only partly written.
 */
#include "engine/batch/batch.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "engine/base/parallel.hpp"

namespace tavrin::engine {

// Lets pad_id ask for a padding token only where one would be written: rows of equal length at the
// batch's own width need none.
bool BatchShape::padded() const noexcept {
    for (std::size_t j = 0; j < body.size(); ++j)
        if (tokens(j) < width) return true;
    return false;
}

namespace {

void check_room(std::int64_t max_length, std::size_t specials) {
    if (max_length >= 0 && static_cast<std::size_t>(max_length) < specials)
        throw std::invalid_argument("max_length must leave room for the special tokens");
}

}  // namespace

BatchShape shape_of(std::vector<std::size_t> counts, std::size_t specials, std::int64_t max_length, bool truncation) {
    check_room(max_length, specials);
    BatchShape shape;
    shape.specials = specials;
    shape.body = std::move(counts);
    const std::size_t rows = shape.body.size();
    if (max_length < 0) {
        for (std::size_t j = 0; j < rows; ++j) shape.width = std::max(shape.width, shape.tokens(j));
        return shape;
    }
    shape.width = static_cast<std::size_t>(max_length);
    for (std::size_t j = 0; j < rows; ++j) {
        if (shape.tokens(j) <= shape.width) continue;
        if (!truncation)
            throw std::invalid_argument("sequence " + std::to_string(j) + " makes " + std::to_string(shape.tokens(j)) +
                                        " tokens, more than max_length " + std::to_string(shape.width) +
                                        ", and truncation is off");
        // Only the IDs are cut, and check_room keeps the subtraction from wrapping below zero:
        // max_length 512 with 2 specials leaves 510.
        shape.body[j] = shape.width - shape.specials;
    }
    return shape;
}

namespace {

// Each row's count of IDs by the runs' rule: a run a thread where counting
// means tokenizing, else here (a thread costs more than the lengths).
BatchShape shape_batch(RowRuns &runs, const std::vector<Bytes> &seqs, bool specials, std::int64_t max_length,
                       bool truncation) {
    std::vector<std::size_t> counts(seqs.size());
    const auto count_run = [&](std::size_t run) {
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) counts[j] = runs.tokenizer(run).count(seqs[j]);
    };
    if (runs.tokenizer(0).counts_by_length()) {
        for (std::size_t run = 0; run < runs.size(); ++run) count_run(run);
    } else {
        each_part(runs.size(), count_run);
    }
    return shape_of(std::move(counts), specials ? runs.rule().specials() : 0, max_length, truncation);
}

// The rule's special tokens, when asked for, as IDs of the output's type
// (std::invalid_argument otherwise).
template <class Id>
void check_specials(const Rule &rule, bool specials) {
    // put_row narrows the rule's IDs with a plain cast, so they have to be checked against Id
    // before a row is written.
    if (!specials) return;
    for (const auto *ids : {&rule.prefix, &rule.suffix})
        for (const TokenId id : *ids) special_id<Id>(id, "special");
}

// The padding ID where some row needs it.
template <class Id>
Id pad_id(const BatchShape &shape, std::int64_t pad) {
    // Id{} is never written, as no row is short then; a vocabulary without a padding token still
    // serves a batch of even rows.
    return shape.padded() ? special_id<Id>(pad, "padding") : Id{};
}

// Row j into out[0 .. shape.tokens(j)): the prefix, the IDs, the suffix.
template <class Id>
std::size_t put_row(RowTokenizer &tokenizer, Bytes seq, const BatchShape &shape, std::size_t j, Id *out) {
    const Rule &rule = tokenizer.rule();
    const bool specials = shape.specials > 0;
    if (specials)
        for (const TokenId id : rule.prefix) *out++ = static_cast<Id>(id);
    // The tokenizer is asked for the body after any cut, which leaves the suffix its place right
    // behind the IDs.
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
    // One slot a run needs no lock. A run stops at its first fault while the others go on, so
    // later rows of that run stay unwritten.
    std::vector<BatchFault> faults(runs.size());
    each_part(runs.size(), [&](std::size_t run) {
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) {
            const std::size_t missing = fill(runs.tokenizer(run), j);
            if (missing != NO_WINDOW) {
                faults[run] = {j, missing};
                return;
            }
        }
    });
    for (const BatchFault &fault : faults)
        if (fault.row != NO_WINDOW) return fault;
    return {};
}

// The arrays of a padded batch of `shape`, each row's tokens put by
// put(j, where its tokens start), the rest padding; the first row whose
// put() says it met a token without an ID (put returns NO_WINDOW otherwise).
template <class Id, class Rows>
PaddedBatch<Id> padded(const BatchShape &shape, Id pad, PaddingSide side, Rows &&rows) {
    PaddedBatch<Id> out;
    out.rows = shape.body.size();
    out.width = shape.width;
    out.ids = array_of<Id>(out.rows * out.width);
    out.mask = array_of<Id>(out.rows * out.width);
    out.lengths = array_of<std::int64_t>(out.rows);
    for (std::size_t j = 0; j < out.rows; ++j) out.lengths[j] = static_cast<std::int64_t>(shape.tokens(j));
    const std::size_t width = shape.width;
    // The caller's `rows` decides the threads. It is handed this function to call once for each
    // row, from whichever thread, as a call touches only row j of the two arrays.
    out.fault = rows([&](std::size_t j, auto &&put) {
        Id *row = out.ids.get() + j * width, *row_mask = out.mask.get() + j * width;
        const std::size_t used = shape.tokens(j), padding = width - used;
        const std::size_t first = side == PaddingSide::left ? padding : 0;  // where the tokens start
        const std::size_t missing = put(row + first);
        // A row that fails is left at once, its padding and mask unset.
        if (missing != NO_WINDOW) return missing;
        // With width 8 and 5 tokens padded on the left, first is 3: pad and mask 0 go to 0 to 3,
        // mask 1 to 3 to 8. On the right first is 0, and the padding is 5 to 8.
        std::fill(row + (first == 0 ? used : 0), row + (first == 0 ? width : padding), pad);
        std::fill(row_mask, row_mask + first, Id{0});
        std::fill(row_mask + first, row_mask + first + used, Id{1});
        std::fill(row_mask + first + used, row_mask + width, Id{0});
        return NO_WINDOW;
    });
    return out;
}

}  // namespace

template <class Id>
PaddedBatch<Id> encode_padded(RowRuns &runs, const std::vector<Bytes> &seqs, const Padding &padding) {
    const BatchShape shape = shape_batch(runs, seqs, padding.specials, padding.max_length, padding.truncation);
    check_specials<Id>(runs.rule(), padding.specials);
    return padded<Id>(shape, pad_id<Id>(shape, padding.pad), padding.side, [&](auto &&row) {
        return each_row(runs, [&](RowTokenizer &tokenizer, std::size_t j) {
            return row(j, [&](Id *out) { return put_row(tokenizer, seqs[j], shape, j, out); });
        });
    });
}

template <class Id>
FlatBatch<Id> encode_flat(RowRuns &runs, const std::vector<Bytes> &seqs, bool specials) {
    const BatchShape shape = shape_batch(runs, seqs, specials, -1, true);
    check_specials<Id>(runs.rule(), specials);
    FlatBatch<Id> out;
    out.rows = seqs.size();
    out.offsets = array_of<std::int64_t>(out.rows + 1);
    out.offsets[0] = 0;
    // Running sums settle every row's place before the threads start: rows of 5 and 3 tokens give
    // 0, 5, 8, and the last one is the size of ids.
    for (std::size_t j = 0; j < out.rows; ++j)
        out.offsets[j + 1] = out.offsets[j] + static_cast<std::int64_t>(shape.tokens(j));
    out.ids = array_of<Id>(static_cast<std::size_t>(out.offsets[out.rows]));
    out.fault = each_row(runs, [&](RowTokenizer &tokenizer, std::size_t j) {
        return put_row(tokenizer, seqs[j], shape, j, out.ids.get() + out.offsets[j]);
    });
    return out;
}

// Gives a token `weight` when its span holds a lower-case letter, else 1. The offsets and
// `specials` must be those the batch was encoded with, as the spans are worked out again here and
// matched to tokens by position.
Array<float> soft_mask_weights(RowRuns &runs, const std::vector<Bytes> &seqs,
                                           const std::int64_t *offsets, bool specials, float weight) {
    const std::size_t before = specials ? runs.rule().prefix.size() : 0;
    auto out = array_of<float>(static_cast<std::size_t>(offsets[seqs.size()]));
    each_part(runs.size(), [&](std::size_t run) {
        std::vector<Span> spans;
        std::vector<std::uint32_t> lower;  // lower-case letters before each place
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) {
            const Bytes seq = seqs[j];
            // Running counts answer a span with one compare, however long it is: for ACgT they are
            // 0, 0, 0, 1, 1, so span [1, 3) differs at its ends and takes the weight, while [0, 2)
            // does not.
            lower.assign(seq.size + 1, 0);
            for (std::size_t i = 0; i < seq.size; ++i)
                lower[i + 1] = lower[i] + static_cast<std::uint32_t>(seq.data[i] >= 'a' && seq.data[i] <= 'z');
            spans.clear();
            const auto first = static_cast<std::size_t>(offsets[j]), end = static_cast<std::size_t>(offsets[j + 1]);
            runs.tokenizer(run).spans(seq, end - first, spans);
            // Prefix tokens keep this 1, as the spans are placed behind them; the bound below
            // keeps the writes inside the row.
            std::fill(out.get() + first, out.get() + end, 1.0F);
            for (std::size_t t = 0; t < spans.size() && before + t < end - first; ++t)
                if (lower[spans[t].end] != lower[spans[t].begin]) out[first + before + t] = weight;
        }
    });
    return out;
}

template <class Id, class In>
PaddedBatch<Id> pad_rows(const Row<In> *rows, std::size_t n, const Padding &padding, std::int64_t limit,
                         std::size_t specials, unsigned threads) {
    // Only this check uses the specials: shape_of is given 0 below, so a row counts whole and a
    // cut keeps its first max_length IDs.
    check_room(padding.max_length, specials);
    std::vector<std::size_t> counts(n);
    std::size_t bytes = 0;
    // The bytes before any cut limit the runs: 1000 rows of 512 four-byte IDs are 2,048,000 bytes,
    // which at 256 KiB a run allow 7 runs even for 16 threads.
    for (std::size_t j = 0; j < n; ++j) counts[j] = rows[j].size, bytes += rows[j].size * sizeof(In);
    const BatchShape shape = shape_of(std::move(counts), 0, padding.max_length, padding.truncation);
    const Id pad = pad_id<Id>(shape, padding.pad);
    // Runs of rows on a few threads, as the batches made here are written:
    // a batch of megabytes costs more in fresh pages than in copying, and
    // the pages are faulted in where each run writes them.
    const RowSplit split(n, threads, 32, bytes, std::size_t{256} << 10);
    // An ID in [0, limit) is below it as an unsigned number too (a negative
    // one wraps past every limit): one compare a value, which vectorizes.
    using Unsigned = std::make_unsigned_t<In>;
    // A limit past the signed type's range is capped at half the unsigned range, where
    // non-negative IDs pass and negative ones fail. Cast as it is, 5,000,000,000 would become
    // 705,032,704 for 32-bit IDs and refuse good ones. A limit of 0 or less refuses every ID.
    const Unsigned below = limit <= 0 ? 0
                           : static_cast<std::uint64_t>(limit) > std::numeric_limits<Unsigned>::max() / 2 + 1u
                               ? static_cast<Unsigned>(std::numeric_limits<Unsigned>::max() / 2 + 1u)
                               : static_cast<Unsigned>(limit);
    std::vector<std::size_t> beyond_at(split.size(), NO_WINDOW);  // each run's first row with such an ID
    each_part(split.size(), [&](std::size_t run) {
        for (std::size_t j = split.first(run); j < split.end(run); ++j) {
            const In *row = rows[j].ids;
            Unsigned beyond = 0;
            for (std::size_t i = 0; i < shape.body[j]; ++i)
                beyond |= static_cast<Unsigned>(static_cast<Unsigned>(row[i]) >= below);
            if (beyond != 0) {
                beyond_at[run] = j;
                return;
            }
        }
    });
    // Thrown before padded() makes its arrays, and for the lowest such row, since the runs are in
    // row order. IDs that were cut off are not looked at.
    for (const std::size_t j : beyond_at)
        if (j != NO_WINDOW)
            throw std::invalid_argument("row " + std::to_string(j) + " holds an ID beyond the vocabulary's " +
                                        std::to_string(limit));
    return padded<Id>(shape, pad, padding.side, [&](auto &&row) {
        each_part(split.size(), [&](std::size_t run) {
            for (std::size_t j = split.first(run); j < split.end(run); ++j)
                row(j, [&](Id *out) {
                    std::transform(rows[j].ids, rows[j].ids + shape.body[j], out,
                                   [](In id) { return static_cast<Id>(id); });
                    return NO_WINDOW;
                });
        });
        // A copy meets no token without an ID, so the results of row() are dropped and an empty
        // fault is returned.
        return BatchFault{};
    });
}

// Each output type is paired here with both row types that pad_rows takes; another ID type needs a
// line below, or its callers do not link.
#define TAVRIN_BATCH(Id)                                                                                          \
    template PaddedBatch<Id> encode_padded<Id>(RowRuns &, const std::vector<Bytes> &, const Padding &);          \
    template FlatBatch<Id> encode_flat<Id>(RowRuns &, const std::vector<Bytes> &, bool);                         \
    template PaddedBatch<Id> pad_rows<Id>(const Row<std::int64_t> *, std::size_t, const Padding &, std::int64_t, \
                                          std::size_t, unsigned);                                                 \
    template PaddedBatch<Id> pad_rows<Id>(const Row<std::int32_t> *, std::size_t, const Padding &, std::int64_t, \
                                          std::size_t, unsigned);
TAVRIN_BATCH(std::int32_t)
TAVRIN_BATCH(std::int64_t)
TAVRIN_BATCH(std::uint16_t)
#undef TAVRIN_BATCH

}  // namespace tavrin::engine
