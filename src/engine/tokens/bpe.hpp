// Byte-pair encoding as the Hugging Face tokenizers library applies a
// tokenizer.json with a BPE model (DNABERT-2, GENA-LM), for the parts held
// here: added tokens found in the text, normalizers that strip, replace and
// lower the case, pre-tokenizers that split at whitespace or at a string, the
// model's characters, unknown and byte-fallback tokens and merges.  Which
// tokenizer.json files come here is decided in tavrin_bulk._bpe, which reads
// them; this is the rule, in plain C++ over bytes.
//
// Text is ASCII: the library's Unicode tables (case, word and space classes)
// are not reproduced, so a byte of 0x80 or above is an error (NotAscii).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/names.hpp"
#include "engine/tokens/vocabulary.hpp"

namespace tavrin::engine {

// The parts of a tokenizer.json the engine holds, each kind by the name the
// file gives it (a Replace of a run of one letter is the engine's own kind).
struct BpeParts {
    struct Normalizer {
        enum class Kind { strip, replace, replace_run, lowercase };
        static constexpr NameTable<Kind> KINDS[] = {{"Strip", Kind::strip},
                                                    {"Replace", Kind::replace},
                                                    {"ReplaceRun", Kind::replace_run},
                                                    {"Lowercase", Kind::lowercase}};
        static Kind kind_named(const std::string &name) { return named(KINDS, name, "normalizer"); }
        Kind kind = Kind::strip;
        bool left = false, right = false;  // strip
        // replace: every `pattern` (not empty) as `content`; replace_run:
        // every run of at least min_run of the letter pattern[0].
        std::string pattern, content;
        std::size_t min_run = 1;
    };
    enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };
    static constexpr NameTable<Behavior> BEHAVIORS[] = {{"Removed", Behavior::removed},
                                                        {"Isolated", Behavior::isolated},
                                                        {"MergedWithPrevious", Behavior::merged_with_previous},
                                                        {"MergedWithNext", Behavior::merged_with_next},
                                                        {"Contiguous", Behavior::contiguous}};
    static Behavior behavior_named(const std::string &name) { return named(BEHAVIORS, name, "split behaviour"); }
    struct PreTokenizer {
        enum class Kind { whitespace, whitespace_split, split };
        static constexpr NameTable<Kind> KINDS[] = {
            {"Whitespace", Kind::whitespace}, {"WhitespaceSplit", Kind::whitespace_split}, {"Split", Kind::split}};
        static Kind kind_named(const std::string &name) { return named(KINDS, name, "pre-tokenizer"); }
        Kind kind = Kind::whitespace;
        std::string pattern;  // split: the string split at (not empty)
        Behavior behavior = Behavior::removed;
        bool invert = false;
    };
    struct Added {
        std::string content;
        TokenId id = NO_ID;
        bool normalized = false;  // found in the normalized text, as normalized, rather than in the text as given
    };
    struct Merge {
        TokenId left, right, merged;
    };

    std::vector<std::pair<std::string, TokenId>> vocab;
    std::vector<Merge> merges;  // rank: the place in the list; a later pair replaces an earlier one
    TokenId unknown = NO_ID;    // NO_ID: an unknown character is dropped
    std::string prefix, suffix; // continuing_subword_prefix, end_of_word_suffix
    bool fuse_unknown = false, byte_fallback = false, ignore_merges = false;
    std::vector<Normalizer> normalizers;      // in order
    std::vector<PreTokenizer> pre_tokenizers; // in order
    std::vector<Added> added;
};

// Where a token's letters lie in the text it came from: [begin, end).
struct Span {
    std::size_t begin, end;
};

struct NotAscii : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

class Bpe {
  public:
    // std::invalid_argument for parts that cannot be held (an empty pattern).
    explicit Bpe(BpeParts parts);

    // Memory reused from call to call: one per thread.
    struct Scratch {
        std::string normalized, other;
        std::vector<std::pair<std::size_t, std::size_t>> pieces, split, gathered;
        // A piece split at a string: its runs, those of the pattern found.
        struct Run {
            std::size_t a, b;
            bool found;
        };
        std::vector<Run> runs;
        struct Symbol {
            TokenId id;
            std::int32_t prev, next;
            bool alive;
            std::uint32_t version;  // counts the changes of the pair it starts
            std::uint32_t first, last;  // the word's letters it stands for: [first, last)
        };
        std::vector<Symbol> symbols;
        struct Candidate {
            std::uint32_t rank, pos;
            TokenId merged;
        };
        std::vector<Candidate> heap;
        // The merges in rank order, where ranks only grow (a trained list):
        // each rank's candidates (a list through `next`), the ranks that
        // have any (a bit each), and one rank's candidates by position.
        struct Entry {
            std::uint32_t pos, version;
            TokenId merged;
            std::int32_t next;
        };
        std::vector<Entry> entries;
        std::vector<std::int32_t> head;
        std::vector<std::uint64_t> ranks;
        std::vector<std::uint32_t> due;
    };

    // The IDs of text appended to out (no special tokens); with spans, each
    // token's letters in text appended to it too.  Spans need a normalizer
    // that keeps the text's length (std::invalid_argument otherwise: the
    // tokens' letters are not known then).
    void encode(Bytes text, Scratch &scratch, std::vector<TokenId> &out, std::vector<Span> *spans = nullptr) const;
    // Whether the normalizers keep a text's length (a Strip keeps that of
    // a text without spaces at its ends), so that spans can be told.
    bool keeps_lengths() const noexcept;
    // What is said where spans are asked of a normalizer that does not.
    static const char *const LENGTHS_CHANGE;
    // At most this many IDs for each byte of text.
    std::size_t most_per_byte() const noexcept { return most_per_byte_; }

  private:
    struct AddedSet {
        std::vector<std::pair<std::string, TokenId>> tokens;
        std::array<bool, 256> starts{};  // a byte some token starts with
        bool empty() const noexcept { return tokens.empty(); }
    };
    struct MergeEntry {
        std::uint64_t key;
        std::uint32_t rank;
        TokenId merged;
    };

    void normalize(std::string &text, std::string &other) const;
    // Where the IDs go, and the spans (if asked for) of the letters from `at` on.
    struct Sink {
        std::vector<TokenId> &ids;
        std::vector<Span> *spans;
        std::size_t at;
        void put(TokenId id, std::size_t begin, std::size_t end) const {
            ids.push_back(id);
            if (spans != nullptr) spans->push_back({at + begin, at + end});
        }
        Sink from(std::size_t offset) const { return {ids, spans, at + offset}; }
    };
    void normalized_piece(const std::uint8_t *s, std::size_t n, Scratch &scratch, const Sink &out) const;
    void pre_tokenized(const std::string &text, Scratch &scratch, const Sink &out) const;
    void word(const std::uint8_t *w, std::size_t n, Scratch &scratch, const Sink &out) const;
    // The merges of a word's symbols, by rank then position: through a heap,
    // or (when the merges' ranks only grow) a rank at a time.
    void merge_by_heap(Scratch &scratch) const;
    void merge_by_rank(Scratch &scratch) const;
    const MergeEntry *merge_of(TokenId left, TokenId right) const noexcept;
    template <class Piece>
    static void split_added(const AddedSet &set, const std::uint8_t *s, std::size_t n, Piece &&piece);

    BpeParts parts_;
    // Each character's token by its place in the word: [0] the first, [1] a
    // later one (with the prefix), [2] the only one, [3] the last (these two
    // with the suffix).  NO_ID: none.
    std::array<std::array<TokenId, 128>, 4> chars_{};
    // The byte tokens a character falls back to, by place (empty: not all exist).
    std::array<std::array<std::vector<TokenId>, 128>, 4> fallback_{};
    std::vector<MergeEntry> merges_;  // open addressing, a power of two long
    unsigned merge_shift_ = 64;
    std::size_t ranks_ = 0;
    // Whether every merge's tokens are made only by merges of lower rank
    // (or by none), and each by one pair, as in a list that training wrote:
    // then a merge only makes pairs of higher rank than its own, and a
    // candidate stands exactly while its pair is unchanged.
    bool ranks_grow_ = false;
    AddedSet raw_, normalized_;
    std::vector<std::pair<std::string, TokenId>> words_;  // ignore_merges: the vocabulary, sorted
    std::size_t most_per_byte_ = 1;
};

}  // namespace tavrin::engine
