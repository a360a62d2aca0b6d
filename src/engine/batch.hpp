// Sequences of a batch as a model takes them: each row its special tokens
// around its IDs, cut to a length and padded on the model's side, or packed
// end to end.  Plain C++ over byte views and output arrays; the arrays are
// allocated by the caller from the shape worked out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/records.hpp"
#include "engine/token_rules.hpp"

namespace tavrin::engine {

enum class PaddingSide { right, left };

struct BatchShape {
    std::size_t width = 0;          // tokens a row, padding included
    std::vector<std::size_t> body;  // each row's IDs (specials not counted), after any cut
    std::size_t specials = 0;       // around each row
    std::size_t tokens(std::size_t row) const noexcept { return body[row] + specials; }
};

// A batch's rows in runs, each with a tokenizer of its own and worked on a
// thread of its own: up to `threads` runs of some 32 rows at least (a
// thread costs tens of microseconds, a BPE row about as much).  A run's
// tokenizer counts its rows, then writes them.
class RowRuns {
  public:
    RowRuns(const RowTokenizer &tokenizer, std::size_t rows, unsigned threads);
    std::size_t size() const noexcept { return tokenizers_.size(); }
    std::size_t first(std::size_t run) const noexcept { return first_[run]; }
    std::size_t end(std::size_t run) const noexcept { return first_[run + 1]; }
    RowTokenizer &tokenizer(std::size_t run) noexcept { return tokenizers_[run]; }
    const Rule &rule() const noexcept { return tokenizers_.front().rule(); }

  private:
    std::vector<RowTokenizer> tokenizers_;
    std::vector<std::size_t> first_;
};

// Each row's length by the rule, with the rule's specials when asked for.
// max_length < 0: rows as long as the longest; else rows of max_length,
// longer ones cut to it (keeping their specials) unless truncation is off,
// which makes them an error (std::invalid_argument, as is a max_length
// without room for the specials).
BatchShape shape_batch(RowRuns &runs, const std::vector<Bytes> &seqs, bool specials, std::int64_t max_length,
                       bool truncation);
// The same from each row's count of IDs (specials not counted), and the
// specials around each row.
BatchShape shape_of(std::vector<std::size_t> counts, std::size_t specials, std::int64_t max_length, bool truncation);

// A token without an ID (in a vocabulary without an unknown token): which
// row, and where in its sequence; row == NO_WINDOW when there is none.
struct BatchFault {
    std::size_t row = NO_WINDOW;
    std::size_t at = NO_WINDOW;
};

// rows x width IDs and attention mask (1 over tokens, 0 over padding).
template <class Id>
BatchFault fill_padded(RowRuns &runs, const std::vector<Bytes> &seqs, const BatchShape &shape, Id pad,
                       PaddingSide side, Id *ids, Id *mask);
// Rows end to end: row j at ids[offsets[j] ..), offsets from the shape
// (offsets[j + 1] = offsets[j] + shape.tokens(j)).
template <class Id>
BatchFault fill_flat(RowRuns &runs, const std::vector<Bytes> &seqs, const BatchShape &shape,
                     const std::int64_t *offsets, Id *ids);

// A special token's ID as the output's ID type, or std::invalid_argument
// naming the token the vocabulary lacks.
template <class Id>
Id special_id(std::int64_t id, const char *what) {
    if (id < 0 || static_cast<std::uint64_t>(id) > std::numeric_limits<Id>::max())
        throw std::invalid_argument(std::string("the vocabulary has no ") + what + " token");
    return static_cast<Id>(id);
}

}  // namespace tavrin::engine
