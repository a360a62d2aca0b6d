#include "engine/batch.hpp"

#include <algorithm>

namespace tavrin::engine {

BatchShape shape_batch(RowTokenizer &tokenizer, const std::vector<Bytes> &seqs, bool specials, std::int64_t max_length,
                       bool truncation) {
    std::vector<std::size_t> counts;
    counts.reserve(seqs.size());
    for (const Bytes &seq : seqs) counts.push_back(tokenizer.count(seq));
    return shape_of(std::move(counts), specials ? tokenizer.rule().specials() : 0, max_length, truncation);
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
    const RowIds done = tokenizer.write(seq, shape.body[j], out);
    if (done.missing != NO_WINDOW) return done.missing;
    if (specials)
        for (std::size_t i = 0; i < rule.suffix.size(); ++i) out[shape.body[j] + i] = static_cast<Id>(rule.suffix[i]);
    return NO_WINDOW;
}

}  // namespace

template <class Id>
BatchFault fill_padded(RowTokenizer &tokenizer, const std::vector<Bytes> &seqs, const BatchShape &shape, Id pad,
                       PaddingSide side, Id *ids, Id *mask) {
    const std::size_t width = shape.width;
    for (std::size_t j = 0; j < seqs.size(); ++j) {
        Id *row = ids + j * width, *row_mask = mask + j * width;
        const std::size_t used = shape.tokens(j), padding = width - used;
        const std::size_t first = side == PaddingSide::left ? padding : 0;  // where the tokens start
        const std::size_t missing = put_row(tokenizer, seqs[j], shape, j, row + first);
        if (missing != NO_WINDOW) return {j, missing};
        std::fill(row + (first == 0 ? used : 0), row + (first == 0 ? width : padding), pad);
        std::fill(row_mask, row_mask + width, Id{0});
        std::fill(row_mask + first, row_mask + first + used, Id{1});
    }
    return {};
}

template <class Id>
BatchFault fill_flat(RowTokenizer &tokenizer, const std::vector<Bytes> &seqs, const BatchShape &shape,
                     const std::int64_t *offsets, Id *ids) {
    for (std::size_t j = 0; j < seqs.size(); ++j) {
        const std::size_t missing = put_row(tokenizer, seqs[j], shape, j, ids + offsets[j]);
        if (missing != NO_WINDOW) return {j, missing};
    }
    return {};
}

#define TAVRIN_BATCH(Id)                                                                                          \
    template BatchFault fill_padded<Id>(RowTokenizer &, const std::vector<Bytes> &, const BatchShape &, Id,       \
                                        PaddingSide, Id *, Id *);                                                 \
    template BatchFault fill_flat<Id>(RowTokenizer &, const std::vector<Bytes> &, const BatchShape &,            \
                                      const std::int64_t *, Id *);
TAVRIN_BATCH(std::int32_t)
TAVRIN_BATCH(std::int64_t)
TAVRIN_BATCH(std::uint16_t)
#undef TAVRIN_BATCH

}  // namespace tavrin::engine
