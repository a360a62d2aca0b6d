// The ways the families of DNA language models cut a sequence into tokens,
// each giving the IDs its model was trained with:
//   overlapping     every stride-th k-mer window (DNABERT);
//   nonoverlapping  the longest token at each place, from the left: k-mers,
//                   with single letters where no k-mer fits and N as a token
//                   of its own, so that it restarts the grid; a run of bytes
//                   that starts no token is one unknown token (the
//                   Nucleotide Transformer's vocabulary matched as
//                   transformers' EsmTokenizer matches it);
//   chars           a token a letter (HyenaDNA, Caduceus);
//   bytes           the byte's value (Evo);
//   bpe             a tokenizer.json's byte-pair encoding, as the tokenizers
//                   library applies it (DNABERT-2, GENA-LM; engine/bpe.hpp).
// Plain C++ over bytes; one RowTokenizer per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/names.hpp"
#include "engine/tokens/bpe.hpp"
#include "engine/tokens/kmer_ids.hpp"

namespace tavrin::engine {

enum class Scheme { overlapping, nonoverlapping, chars, bytes, bpe };
inline constexpr NameTable<Scheme> SCHEMES[] = {{"overlapping", Scheme::overlapping},
                                               {"nonoverlapping", Scheme::nonoverlapping},
                                               {"chars", Scheme::chars},
                                               {"bytes", Scheme::bytes},
                                               {"bpe", Scheme::bpe}};
inline Scheme scheme_named(const std::string &name) { return named(SCHEMES, name, "tokenization rule"); }

struct Rule {
    Scheme scheme = Scheme::overlapping;
    int k = 6;                // the k-mer schemes
    std::size_t stride = 1;   // overlapping
    bool as_is = false;       // letters as they are, rather than read as the other tools read them
    // Special tokens put around every row when asked for (the model's own:
    // [CLS] ... [SEP], <cls> ..., ... [SEP]).
    std::vector<TokenId> prefix, suffix;
    std::shared_ptr<const Bpe> bpe;  // the bpe scheme's rule

    std::size_t specials() const noexcept { return prefix.size() + suffix.size(); }
};

// std::invalid_argument unless k and stride are ones a k-mer rule takes.
void check_windows(std::int64_t k, std::int64_t stride);
// The same for a rule of a k-mer scheme.
void check_rule(const Rule &rule);

struct RowIds {
    std::size_t count = 0;          // IDs written
    std::size_t missing = NO_WINDOW;  // where a token without an ID starts (no unknown token)
};
// What is said of such a token, wherever it is met.
std::string missing_id_message(std::size_t start);

// The IDs of one sequence at a time by a rule.  Holds the vocabulary's
// lookups and scratch memory: one per thread.
class RowTokenizer {
  public:
    // `vocabulary` may be null for the bytes and bpe schemes only; it must outlive this.
    // A copy shares the tables worked out here, for a call or a thread of its own.
    RowTokenizer(const Rule &rule, const Vocabulary *vocabulary);

    const Rule &rule() const noexcept { return rule_; }
    // At least as many IDs as seq makes (specials not counted); exact but
    // for nonoverlapping and bpe, where it is a bound.
    std::size_t most(std::size_t n) const noexcept;
    // Exactly how many IDs seq makes (specials not counted; a token
    // without an ID, in a vocabulary without an unknown token, counts as one).
    std::size_t count(Bytes seq);
    // Whether count() is most(): the IDs follow from the length alone.
    bool counts_by_length() const noexcept {
        return rule_.scheme != Scheme::nonoverlapping && rule_.scheme != Scheme::bpe;
    }
    // The IDs of seq, at most `limit` of them, into out (room for
    // min(limit, most(seq.size))).  Stops at a token without an ID when
    // the vocabulary has no unknown token.
    template <class Id>
    RowIds write(Bytes seq, std::size_t limit, Id *out);
    // Where each of the tokens write() gives for seq lies in it, appended
    // to out (at most `limit`; none past a token without an ID): the
    // k-mer's window, the letter, the longest token's letters, a BPE
    // token's letters (std::invalid_argument for a BPE whose normalizer
    // changes the text's length).
    void spans(Bytes seq, std::size_t limit, std::vector<Span> &out);

  private:
    // Letters read as the rule reads them: seq itself when as_is or when
    // nothing changes, else a copy in scratch_.
    Bytes read(Bytes seq);
    template <class Emit>
    std::size_t nonoverlapping(Bytes seq, std::size_t limit, Emit &&emit);
    // The longest token at s[i..n): its length (0: none) and ID.
    std::size_t token_at(const std::uint8_t *s, std::size_t i, std::size_t n, TokenId &id) const;
    // The bpe IDs of seq: those count() worked out, when seq is the next
    // sequence it was asked about (a batch is counted, then written, in
    // order), else worked out now.
    const TokenId *bpe_ids(Bytes seq, std::size_t &n);
    // The kept IDs let go of once every sequence counted has been written.
    void drop_written() noexcept;

    struct Tables {
        // chars: each byte's ID as the rule reads it (NO_ID: none)
        std::array<TokenId, 256> char_id{};
        // nonoverlapping: the lengths of the tokens that start with each
        // byte, longest first, and whether the k-mer of bases at a place is
        // always a token (then its ID comes from the k-mer lookup with no
        // more ado).
        std::array<std::vector<std::size_t>, 256> lengths{};
        bool every_kmer = false;
    };

    Rule rule_;
    const Vocabulary *vocabulary_;
    const KmerLookup *kmers_ = nullptr;  // the k-mer schemes
    TokenId unknown_ = NO_ID;
    std::shared_ptr<const Tables> tables_;
    std::vector<std::uint8_t> scratch_;
    // bpe: scratch memory, and the IDs of the sequences counted and not yet written.
    Bpe::Scratch bpe_scratch_;
    std::vector<TokenId> bpe_ids_;
    struct Counted {
        const std::uint8_t *data;
        std::size_t size, begin, end;
    };
    std::vector<Counted> counted_;
    std::size_t next_counted_ = 0;
};

}  // namespace tavrin::engine
