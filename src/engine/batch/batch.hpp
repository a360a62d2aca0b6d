// Sequences of a batch as a model takes them: each row its special tokens
// around its IDs, cut to a length and padded on the model's side, or packed
// end to end; and rows made elsewhere (stored, or by another tokenizer)
// padded by the same rule.  Plain C++ over byte views; each batch comes back
// in arrays of its own, allocated here from the shape worked out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/arrays.hpp"
#include "engine/base/bytes.hpp"
#include "engine/base/names.hpp"
#include "engine/base/parallel.hpp"
#include "engine/tokens/token_rules.hpp"

namespace tavrin::engine {

enum class PaddingSide { right, left };

// The types a batch's IDs come in, by name (numpy's).
enum class IdType { int32, int64, uint16 };
inline constexpr NameTable<IdType> ID_TYPES[] = {
    {"int32", IdType::int32}, {"int64", IdType::int64}, {"uint16", IdType::uint16}};
inline IdType id_type_named(const std::string &name) { return named(ID_TYPES, name, "ID type"); }

template <class T>
struct Tag {
    using type = T;
};
// fn(Tag<Id>{}) with Id the C++ type of `type`.
template <class Fn>
decltype(auto) with_id_type(IdType type, Fn &&fn) {
    switch (type) {
    case IdType::int64:
        return fn(Tag<std::int64_t>{});
    case IdType::uint16:
        return fn(Tag<std::uint16_t>{});
    case IdType::int32:
        break;
    }
    return fn(Tag<std::int32_t>{});
}

// How a padded batch is made.
struct Padding {
    bool specials = false;           // the rule's special tokens around each row
    std::int64_t max_length = -1;    // rows of this many tokens (< 0: as long as the longest)
    bool truncation = true;          // longer rows cut to it (keeping their specials), else an error
    std::int64_t pad = -1;           // the padding ID (< 0: none, an error where a row needs it)
    PaddingSide side = PaddingSide::right;
};

struct BatchShape {
    std::size_t width = 0;          // tokens a row, padding included
    std::vector<std::size_t> body;  // each row's IDs (specials not counted), after any cut
    std::size_t specials = 0;       // around each row
    std::size_t tokens(std::size_t row) const noexcept { return body[row] + specials; }
    // Whether some row is shorter than the width.
    bool padded() const noexcept;
};

// A batch's rows in runs, each with a tokenizer of its own and worked on a
// thread of its own.  A run's tokenizer counts its rows, then writes them.
// `bytes`: the rows' bases; a run takes `least_bytes` of them at least.
class RowRuns : public RowSplit {
  public:
    // The bases a run should have, for the rule: BPE merges cost some
    // fifty nanoseconds a base, the table rules about one.
    static std::size_t least_bytes_of(const Rule &rule) noexcept {
        return rule.scheme == Scheme::bpe ? std::size_t{8} << 10 : std::size_t{256} << 10;
    }
    RowRuns(const RowTokenizer &tokenizer, std::size_t rows, unsigned threads, std::size_t bytes)
        : RowRuns(tokenizer, rows, threads, bytes, least_bytes_of(tokenizer.rule())) {}
    RowRuns(const RowTokenizer &tokenizer, std::size_t rows, unsigned threads, std::size_t bytes,
            std::size_t least_bytes)
        : RowSplit(rows, threads, 32, bytes, least_bytes), tokenizers_(RowSplit::size(), tokenizer) {}
    RowTokenizer &tokenizer(std::size_t run) noexcept { return tokenizers_[run]; }
    const Rule &rule() const noexcept { return tokenizers_.front().rule(); }

  private:
    std::vector<RowTokenizer> tokenizers_;
};

// Each row's length from its count of IDs (specials not counted), and the
// specials around each row.  max_length < 0: rows as long as the longest;
// else rows of max_length, longer ones cut to it (keeping their specials)
// unless truncation is off, which makes them an error (std::invalid_argument,
// as is a max_length without room for the specials).
BatchShape shape_of(std::vector<std::size_t> counts, std::size_t specials, std::int64_t max_length, bool truncation);

// A token without an ID (in a vocabulary without an unknown token): which
// row, and where in its sequence; row == NO_WINDOW when there is none.
struct BatchFault {
    std::size_t row = NO_WINDOW;
    std::size_t at = NO_WINDOW;
};

// rows x width IDs and attention mask (1 over tokens, 0 over padding).
template <class Id>
struct PaddedBatch {
    Array<Id> ids, mask;
    Array<std::int64_t> lengths;  // each row's tokens
    std::size_t rows = 0, width = 0;
    BatchFault fault;
};

// Rows end to end: row j at ids[offsets[j] .. offsets[j + 1]).
template <class Id>
struct FlatBatch {
    Array<Id> ids;
    Array<std::int64_t> offsets;  // rows + 1 of them, from 0
    std::size_t rows = 0;
    BatchFault fault;
    Array<float> weights;  // one an ID, where asked for (soft_mask_weights)
};

// The batch of seqs by the runs' rule.  std::invalid_argument for what the
// shape refuses, a special ID that Id cannot hold, or a row that needs
// padding where there is no padding ID; those checks come before any ID is
// written.  The fault is the earliest row without an ID.
template <class Id>
PaddedBatch<Id> encode_padded(RowRuns &runs, const std::vector<Bytes> &seqs, const Padding &padding);
template <class Id>
FlatBatch<Id> encode_flat(RowRuns &runs, const std::vector<Bytes> &seqs, bool specials);

// Each token's loss weight in a batch encode_flat made of seqs (row j's
// tokens from offsets[j] on): `weight` for a token whose letters include a
// lower-case one (a soft-masked base), 1 for the others and for the
// specials around each row.  std::invalid_argument where the rule cannot
// say which letters a token stands for (RowTokenizer::spans).
Array<float> soft_mask_weights(RowRuns &runs, const std::vector<Bytes> &seqs,
                                           const std::int64_t *offsets, bool specials, float weight);

// A row of IDs made before: int64 or int32, as the caller holds them.
template <class In>
struct Row {
    const In *ids;
    std::size_t size;
};
// Rows made before as a padded batch by the same rule, a row longer than
// max_length cut from its end (padding.specials is not used: the rows hold
// theirs, `specials` of them each, for which max_length must leave room).
// Every ID kept must be in [0, limit): std::invalid_argument naming the
// (first) row otherwise.  On up to `threads` threads, for large batches.
template <class Id, class In>
PaddedBatch<Id> pad_rows(const Row<In> *rows, std::size_t n, const Padding &padding, std::int64_t limit,
                         std::size_t specials, unsigned threads = 1);

// A special token's ID as the output's ID type, or std::invalid_argument
// naming the token the vocabulary lacks.
template <class Id>
Id special_id(std::int64_t id, const char *what) {
    if (id < 0 || static_cast<std::uint64_t>(id) > std::numeric_limits<Id>::max())
        throw std::invalid_argument(std::string("the vocabulary has no ") + what + " token");
    return static_cast<Id>(id);
}

}  // namespace tavrin::engine
