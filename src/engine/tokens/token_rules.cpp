/*
 * Turns one row of sequence bytes into token IDs, or into the byte ranges those tokens cover,
 * under one of five schemes. The constructor checks the rule and builds what its scheme looks up,
 * so the per-row calls mostly read tables. Callers size their output with most() or count(), then
 * call write() with a limit. Under bpe, count() keeps the IDs it encoded, and write() takes them
 * back if rows come in the same order. Those kept IDs and the scratch buffers are state of the
 * object, overwritten or cleared by later calls.
 */
#include "engine/tokens/token_rules.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/base/alphabet.hpp"

namespace tavrin::engine {

namespace {

// What Python's str.split() splits at, in ASCII: a run of bytes that starts
// no token is one unknown token per piece between these.
constexpr bool splits_runs(std::uint8_t b) noexcept { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

}  // namespace

// Both come in signed, so that negative values are refused here before any cast to an unsigned
// width. A stride of 0 has to be refused too, since window_count() divides by it.
void check_windows(std::int64_t k, std::int64_t stride) {
    if (k < 1 || k > MAX_K) throw std::invalid_argument("k must be between 1 and " + std::to_string(MAX_K));
    if (stride < 1) throw std::invalid_argument("stride must be at least 1");
}

// `start` is a byte offset into the row, not the index of a window: with a stride of 3, the third
// window is reported as 6.
std::string missing_id_message(std::size_t start) {
    return "the window at " + std::to_string(start) + " is not in the vocabulary, which has no unknown token";
}

// The other schemes never read k or stride, so whatever those hold is let through.
void check_rule(const Rule &rule) {
    if (rule.scheme != Scheme::overlapping && rule.scheme != Scheme::nonoverlapping) return;
    check_windows(rule.k, static_cast<std::int64_t>(rule.stride));
}

// Each scheme returns as soon as it has what it needs: bytes needs nothing more, bpe its model,
// chars a table of 256 IDs, and the two k-mer schemes a lookup. The vocabulary is held by pointer,
// and kmers_ points to a lookup obtained by reference from it, so it has to outlive this object.
RowTokenizer::RowTokenizer(const Rule &rule, const Vocabulary *vocabulary) : rule_(rule), vocabulary_(vocabulary) {
    check_rule(rule_);
    if (rule_.scheme == Scheme::bytes) return;
    if (rule_.scheme == Scheme::bpe) {
        if (rule_.bpe == nullptr) throw std::invalid_argument("the bpe rule needs its model");
        return;
    }
    if (vocabulary_ == nullptr) throw std::invalid_argument("this rule needs a vocabulary");
    unknown_ = vocabulary_->unknown();
    auto tables = std::make_shared<Tables>();
    tables_ = tables;
    if (rule_.scheme == Scheme::chars) {
        // The reading of letters is folded into the table, so write() can index it with the raw
        // byte and needs no read() first. An entry can be NO_ID only if the vocabulary has no
        // unknown token.
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint8_t letter = rule_.as_is ? static_cast<std::uint8_t>(b) : PEER_LETTERS[b];
            const TokenId id = vocabulary_->find(&letter, 1);
            tables->char_id[b] = id == NO_ID ? unknown_ : id;
        }
        return;
    }
    kmers_ = &vocabulary_->lookup(rule_.k);
    if (rule_.scheme != Scheme::nonoverlapping) return;
    auto &lengths = tables->lengths;
    // Keeps each length once per first byte, so token_at() tries just the lengths that some token
    // with that first byte has.
    const auto note = [&lengths](std::uint8_t first, std::size_t length) {
        auto &l = lengths[first];
        if (std::find(l.begin(), l.end(), length) == l.end()) l.push_back(length);
    };
    for (const auto &entry : vocabulary_->tokens())
        if (!entry.first.empty()) note(static_cast<std::uint8_t>(entry.first[0]), entry.first.size());
    if (vocabulary_->kmer_set_k() > 0)
        for (const char c : {'A', 'C', 'G', 'T'})
            note(static_cast<std::uint8_t>(c), static_cast<std::size_t>(vocabulary_->kmer_set_k()));
    // Longest first: token_at() takes the first match, which makes it the longest one, and the
    // check of l.front() below relies on the same order.
    for (auto &l : lengths) std::sort(l.begin(), l.end(), std::greater<>());
    const auto k = static_cast<std::size_t>(rule_.k);
    bool &every_kmer = tables->every_kmer;
    // True when any number of k bases has an ID of its own, so a lookup by number cannot miss. A
    // dense table with even one entry equal to the unknown ID turns the shortcut off.
    every_kmer = kmers_->kind == KmerLookup::Kind::rank ||
                  (kmers_->kind == KmerLookup::Kind::dense &&
                   std::find(kmers_->dense.begin(), kmers_->dense.end(), unknown_) == kmers_->dense.end());
    // The shortcut holds only where a k-mer is the longest token a base starts.
    for (const char c : {'A', 'C', 'G', 'T'}) {
        // With k = 3 and a token ACGTA, the shortcut would take ACG where the longest match is
        // five bytes, so one longer token turns it off for all bases.
        const auto &l = lengths[static_cast<std::uint8_t>(c)];
        every_kmer = every_kmer && !l.empty() && l.front() == k;
    }
}

// Exact for overlapping, chars and bytes, which is why count() returns it for them. For
// nonoverlapping it is an upper bound, as a token takes at least one byte.
std::size_t RowTokenizer::most(std::size_t n) const noexcept {
    if (rule_.scheme == Scheme::overlapping) return window_count(n, rule_.k, rule_.stride);
    if (rule_.scheme == Scheme::bpe) return n * rule_.bpe->most_per_byte();
    return n;
}

// The result may point into scratch_, so it holds only until the next read(). Letters are replaced
// one for one, which keeps offsets valid for the caller's own bytes.
Bytes RowTokenizer::read(Bytes seq) {
    if (rule_.as_is || !may_change_letters(seq.data, seq.size)) return seq;
    scratch_.resize(seq.size);
    for (std::size_t i = 0; i < seq.size; ++i) scratch_[i] = PEER_LETTERS[seq.data[i]];
    return {scratch_.data(), seq.size};
}

// Returns the length of the longest token starting at i, or 0 if there is none. Go by the length
// and not by `id`, which is left untouched when no length fits in the remaining bytes.
std::size_t RowTokenizer::token_at(const std::uint8_t *s, std::size_t i, std::size_t n, TokenId &id) const {
    for (const std::size_t length : tables_->lengths[s[i]]) {
        if (length > n - i) continue;
        id = vocabulary_->find(s + i, length);
        if (id != NO_ID) return length;
    }
    return 0;
}

// emit(id) for each of the first `limit` tokens.  Returns where a run that
// starts no token begins (among them) when the vocabulary has no unknown
// token, else NO_WINDOW.
template <class Emit>
std::size_t RowTokenizer::nonoverlapping(Bytes seq, std::size_t limit, Emit &&emit) {
    seq = read(seq);
    const std::uint8_t *s = seq.data;
    const std::size_t n = seq.size, k = static_cast<std::size_t>(rule_.k);
    const KmerLookup &kmers = *kmers_;
    const bool every_kmer = tables_->every_kmer;
    std::size_t i = 0, emitted = 0;
    const auto put = [&](TokenId id, std::size_t begin, std::size_t end) { emit(id, begin, end), ++emitted; };
    while (i < n && emitted < limit) {
        if (every_kmer && n - i >= k) {
            std::uint64_t number = 0;
            unsigned other = 0;
            for (std::size_t j = 0; j < k; ++j) {
                // The as-is table serves both modes, because read() has already replaced the
                // letters where the rule asks for it.
                const std::uint8_t code = BASE_CODE_AS_IS[s[i + j]];
                other |= code;
                number = number << 2 | (code & 3);
            }
            // The codes were ORed together, so one byte that is not a base marks the whole window,
            // and it falls through to token_at(). So do the last bytes of a row when fewer than k
            // remain.
            if (!is_other(static_cast<std::uint8_t>(other))) {
                const TokenId id = kmers.kind == KmerLookup::Kind::rank ? kmers.first + static_cast<TokenId>(number)
                                                                        : kmers.dense[number];
                put(id, i, i + k);
                i += k;
                continue;
            }
        }
        TokenId id = NO_ID;
        if (const std::size_t length = token_at(s, i, n, id)) {
            put(id, i, i + length);
            i += length;
            continue;
        }
        // A run of bytes none of which starts a token: one unknown token a
        // piece between whitespace.
        std::size_t end = i + 1;
        while (end < n && token_at(s, end, n, id) == 0) ++end;
        for (std::size_t j = i; j < end && emitted < limit;) {
            if (splits_runs(s[j])) {
                ++j;
                continue;
            }
            // Reached only at a byte that is not whitespace, so a run of whitespace alone is no
            // error even without an unknown token.
            if (unknown_ == NO_ID) return j;
            const std::size_t from = j;
            while (j < end && !splits_runs(s[j])) ++j;
            put(unknown_, from, j);
        }
        i = end;
    }
    return NO_WINDOW;
}

// Counted entries hold offsets into bpe_ids_, so both are cleared together, and only once all
// counted rows have been taken.
void RowTokenizer::drop_written() noexcept {
    if (next_counted_ == counted_.size()) next_counted_ = 0, counted_.clear(), bpe_ids_.clear();
}

// Rows are matched by address and size against the next counted one; any other row is encoded
// afresh behind the IDs still waiting. The pointer returned holds until the next call that encodes
// or clears, which is why taking the last counted row does not clear at once.
const TokenId *RowTokenizer::bpe_ids(Bytes seq, std::size_t &n) {
    if (next_counted_ < counted_.size()) {
        const Counted &c = counted_[next_counted_];
        if (c.data == seq.data && c.size == seq.size) {
            ++next_counted_;
            n = c.end - c.begin;
            return bpe_ids_.data() + c.begin;
        }
    }
    drop_written();
    const std::size_t begin = bpe_ids_.size();
    rule_.bpe->encode(read(seq), bpe_scratch_, bpe_ids_);
    n = bpe_ids_.size() - begin;
    return bpe_ids_.data() + begin;
}

std::size_t RowTokenizer::count(Bytes seq) {
    if (rule_.scheme == Scheme::bpe) {
        drop_written();
        const std::size_t begin = bpe_ids_.size();
        rule_.bpe->encode(read(seq), bpe_scratch_, bpe_ids_);
        // Stores the caller's own address, not that of read()'s result, since bpe_ids() compares
        // it with the row passed to write().
        counted_.push_back({seq.data, seq.size, begin, bpe_ids_.size()});
        return bpe_ids_.size() - begin;
    }
    if (rule_.scheme != Scheme::nonoverlapping) return most(seq.size);
    std::size_t count = 0;
    // If a run without an ID follows three tokens, the count is 4. A limit of 3 would end the loop
    // in nonoverlapping() before it got to that run.
    const std::size_t missing = nonoverlapping(seq, NO_WINDOW, [&](TokenId, std::size_t, std::size_t) { ++count; });
    // A token without an ID counts as one, so that writing the row meets it.
    return count + (missing != NO_WINDOW ? 1 : 0);
}

// `out` needs room for the smaller of `limit` and the row's token count. If `missing` is set, the
// row has failed at that offset.
template <class Id>
RowIds RowTokenizer::write(Bytes seq, std::size_t limit, Id *out) {
    RowIds done;
    switch (rule_.scheme) {
    case Scheme::overlapping: {
        const std::size_t count = std::min(limit, window_count(seq.size, rule_.k, rule_.stride));
        if (count == 0) return done;
        // kmer_ids() takes no limit, so the row is cut to the bytes its first `count` windows
        // cover. With k = 3, stride 2 and count 2 that is 5 bytes, which hold exactly two windows.
        // The return above keeps count - 1 from wrapping at zero.
        seq.size = std::min(seq.size, (count - 1) * rule_.stride + static_cast<std::size_t>(rule_.k));
        done.missing = kmer_ids(*vocabulary_, *kmers_, rule_.k, rule_.stride, rule_.as_is, seq, out);
        done.count = done.missing == NO_WINDOW ? count : 0;
        return done;
    }
    case Scheme::nonoverlapping:
        done.missing = nonoverlapping(seq, limit, [&](TokenId id, std::size_t, std::size_t) {
            out[done.count++] = static_cast<Id>(id);
        });
        return done;
    case Scheme::chars: {
        // A block of IDs written with no branch, then looked at once for a
        // letter without one (the row is an error then: what was written
        // past it is never read).
        constexpr std::size_t BLOCK = 64;
        const std::size_t count = std::min(limit, seq.size);
        const TokenId *table = tables_->char_id.data();
        for (std::size_t at = 0; at < count; at += BLOCK) {
            const std::size_t end = std::min(count, at + BLOCK);
            TokenId missing = 0;
            for (std::size_t i = at; i < end; ++i) {
                const TokenId id = table[seq.data[i]];
                missing |= static_cast<TokenId>(id == NO_ID);
                out[i] = static_cast<Id>(id);
            }
            if (missing != 0)
                for (std::size_t i = at; i < end; ++i)
                    if (table[seq.data[i]] == NO_ID) return {i, i};
        }
        done.count = count;
        return done;
    }
    case Scheme::bpe: {
        std::size_t n = 0;
        // A counted row is used up here even if `limit` cuts it short.
        const TokenId *ids = bpe_ids(seq, n);
        done.count = std::min(limit, n);
        for (std::size_t i = 0; i < done.count; ++i) out[i] = static_cast<Id>(ids[i]);
        return done;
    }
    case Scheme::bytes: {
        const std::size_t count = std::min(limit, seq.size);
        const std::uint8_t *table = rule_.as_is ? nullptr : PEER_LETTERS.data();
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<Id>(table != nullptr ? table[seq.data[i]] : seq.data[i]);
        done.count = count;
        return done;
    }
    }
    return done;
}

// Appends to `out` and leaves what it holds, so spans of several rows can be gathered. Under
// nonoverlapping they end at the first run without an ID.
void RowTokenizer::spans(Bytes seq, std::size_t limit, std::vector<Span> &out) {
    switch (rule_.scheme) {
    case Scheme::overlapping: {
        const std::size_t count = std::min(limit, window_count(seq.size, rule_.k, rule_.stride));
        const auto k = static_cast<std::size_t>(rule_.k);
        for (std::size_t i = 0; i < count; ++i) out.push_back({i * rule_.stride, i * rule_.stride + k});
        return;
    }
    case Scheme::nonoverlapping:
        nonoverlapping(seq, limit, [&](TokenId, std::size_t begin, std::size_t end) { out.push_back({begin, end}); });
        return;
    case Scheme::chars:
    case Scheme::bytes:
        for (std::size_t i = 0; i < std::min(limit, seq.size); ++i) out.push_back({i, i + 1});
        return;
    case Scheme::bpe: {
        // A replaced run aligns to its letters as the library's alignments
        // say, which no span here follows: refused, whatever the text holds.
        if (!rule_.bpe->keeps_lengths()) throw std::invalid_argument(Bpe::LENGTHS_CHANGE);
        std::vector<TokenId> ids;
        const std::size_t before = out.size();
        // Encodes into a local list, so the IDs kept by count() for a later write() stay as they
        // are.
        rule_.bpe->encode(read(seq), bpe_scratch_, ids, &out);
        // The limit applies to this row's spans alone: with 10 spans there before and a limit of
        // 4, `out` is cut to 14.
        if (out.size() - before > limit) out.resize(before + limit);
        return;
    }
    }
}

#define TAVRIN_ROW_IDS(Id) template RowIds RowTokenizer::write<Id>(Bytes, std::size_t, Id *);
TAVRIN_ROW_IDS(std::int32_t)
TAVRIN_ROW_IDS(std::int64_t)
TAVRIN_ROW_IDS(std::uint16_t)
#undef TAVRIN_ROW_IDS

}  // namespace tavrin::engine
