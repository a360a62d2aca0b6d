/*
 * Turns ASCII text into token IDs by byte-pair encoding. The constructor compiles a tokenizer's
 * parts into lookup tables: tokens by character and place in the word, byte fallbacks, a hash
 * table of merges and two sets of added tokens. encode() then passes the text down a chain: split
 * at the added tokens found as given, normalize each piece, split at the normalized added tokens,
 * pre-tokenize into words, merge each word. A Sink goes along and shifts offsets, so that spans
 * refer to the text given to encode(). Working memory is in the caller's Scratch, whose strings
 * and vectors are shared by the steps, so which step still needs which buffer matters.
 */
#include "engine/tokens/bpe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrin::engine {
namespace {

using Behavior = BpeParts::Behavior;

// What Rust's char::is_whitespace takes in ASCII (the Strip normalizer and
// the WhitespaceSplit pre-tokenizer): not 0x1C to 0x1F, which Python's
// str.split takes.
constexpr bool rust_space(std::uint8_t c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
// The Whitespace pre-tokenizer's classes (\w+|[^\w\s]+, Oniguruma's).
constexpr bool word_byte(std::uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Character places in a word, as the tables index them.
constexpr std::size_t place_of(bool first, bool last) noexcept { return last ? (first ? 2 : 3) : (first ? 0 : 1); }

// Left goes in the high 32 bits, right in the low: (1, 2) gives 0x0000000100000002. The casts
// through uint32 keep a negative ID from spreading its sign bits over the other half.
std::uint64_t pair_key(TokenId left, TokenId right) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32 | static_cast<std::uint32_t>(right);
}

// The place of a key in a table of 2^(64 - shift) entries.
std::size_t slot_of(std::uint64_t key, unsigned shift) noexcept {
    // The product's top bits choose the slot, so the shift has to match the table's size: a shift
    // of 60 leaves 4 bits, slots 0 to 15.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

// Marks a free slot. It is also the key of the pair (-1, -1), so that pair cannot be held as a
// merge.
constexpr std::uint64_t EMPTY_KEY = ~std::uint64_t{0};

}  // namespace

// The order matters: the normalizers are checked before normalize() runs on the added tokens, and
// the merges are read into the table before their list is freed.
Bpe::Bpe(BpeParts parts) : parts_(std::move(parts)) {
    // Text stays ASCII through every step, which the tables rely on.
    const auto ascii = [](const std::string &s) {
        if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; }))
            throw std::invalid_argument("a normalizer's or pre-tokenizer's pattern and content must be ASCII");
    };
    // Bounds how much longer normalizing can make a text, as a factor for each byte; the
    // normalizers run one after another, so their factors multiply.
    std::size_t growth = 1;
    for (const auto &n : parts_.normalizers) {
        using Kind = BpeParts::Normalizer::Kind;
        ascii(n.pattern), ascii(n.content);
        if ((n.kind == Kind::replace || n.kind == Kind::replace_run) && n.pattern.empty())
            throw std::invalid_argument("a Replace normalizer needs a pattern");
        // Besides being meaningless, a run of 0 would be the divisor in the growth computed below.
        if (n.kind == Kind::replace_run && n.min_run == 0) throw std::invalid_argument("a run is at least 1 long");
        // The bytes used up by one replacement, at the least. Content of 5 bytes for a pattern of
        // 2 gives (5 + 2 - 1) / 2 = 3, the ratio rounded up; a replacement that shrinks the text
        // counts as 1, since the rest of the text may hold no match.
        const std::size_t from = n.kind == Kind::replace ? n.pattern.size() : n.min_run;
        if (n.kind == Kind::replace || n.kind == Kind::replace_run)
            growth *= std::max<std::size_t>(1, (n.content.size() + from - 1) / from);
    }
    for (const auto &p : parts_.pre_tokenizers)
        if (p.kind == BpeParts::PreTokenizer::Kind::split && p.pattern.empty())
            throw std::invalid_argument("a Split pre-tokenizer needs a pattern");

    std::vector<std::pair<std::string, TokenId>> sorted = parts_.vocab;
    std::sort(sorted.begin(), sorted.end());
    // Searching for (token, NO_ID) lands on the token's first entry as long as NO_ID is not above
    // the IDs in use. Of a token listed twice, the lower ID is then the one found.
    const auto find = [&sorted](const std::string &token) {
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(token, NO_ID));
        return it != sorted.end() && it->first == token ? it->second : NO_ID;
    };
    if (parts_.ignore_merges) words_ = sorted;

    // A character's token and byte tokens in each place of a word.
    std::array<TokenId, 256> byte_token{};
    for (std::size_t b = 0; b < 256; ++b) {
        // A name such as <0x41> takes 6 characters and the terminator, which fits in 8.
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(b));
        byte_token[b] = find(name);
    }
    std::size_t most_fallback = 1;
    for (std::size_t place = 0; place < 4; ++place)
        for (std::size_t c = 0; c < 128; ++c) {
            // The inverse of place_of(): 0 is first only, 1 neither, 2 both, 3 last only. With the
            // prefix "##", the letter A is looked up as "##A" in places 1 and 3, and as "A" in
            // places 0 and 2 (plus any suffix in 2 and 3).
            const bool first = place == 0 || place == 2, last = place >= 2;
            const std::string s = (first ? "" : parts_.prefix) + static_cast<char>(c) + (last ? parts_.suffix : "");
            chars_[place][c] = find(s);
            if (!parts_.byte_fallback) continue;
            std::vector<TokenId> bytes;
            // The fallback spells out the prefix and suffix too, not just the character, so one
            // letter can give several IDs.
            for (const char b : s) bytes.push_back(byte_token[static_cast<std::uint8_t>(b)]);
            // All or nothing: with one byte token absent the entry stays empty, and word() treats
            // the character as unknown.
            if (std::find(bytes.begin(), bytes.end(), NO_ID) != bytes.end()) continue;
            most_fallback = std::max(most_fallback, bytes.size());
            fallback_[place][c] = std::move(bytes);
        }
    // Text grown by the normalizers, times the most IDs a character can become. Merges only lower
    // the count.
    most_per_byte_ = growth * most_fallback;

    // The merges by pair, later ones replacing earlier ones.
    std::size_t size = 16;
    // Size and shift move together, keeping size equal to 2^(64 - shift): 100 merges need 200
    // slots, so the size goes from 16 to 256 and the shift from 60 to 56. At most half the slots
    // fill, which is what ends the probing here and in merge_of().
    merge_shift_ = 60;
    while (size < parts_.merges.size() * 2) size *= 2, --merge_shift_;
    merges_.assign(size, MergeEntry{EMPTY_KEY, 0, NO_ID});
    for (std::size_t rank = 0; rank < parts_.merges.size(); ++rank) {
        const auto &m = parts_.merges[rank];
        const std::uint64_t key = pair_key(m.left, m.right);
        std::size_t slot = slot_of(key, merge_shift_);
        while (merges_[slot].key != EMPTY_KEY && merges_[slot].key != key) slot = (slot + 1) & (size - 1);
        // A repeated pair overwrites its slot, taking the later rank and result.
        merges_[slot] = {key, static_cast<std::uint32_t>(rank), m.merged};
    }
    // The highest rank making each token, over the merges that stand.
    ranks_ = parts_.merges.size();
    std::vector<std::int64_t> made_at;
    ranks_grow_ = true;
    for (const MergeEntry &e : merges_)
        if (e.key != EMPTY_KEY) {
            const auto t = static_cast<std::size_t>(e.merged);
            if (t >= made_at.size()) made_at.resize(t + 1, -1);
            // A second pair that makes the same token rules out merging by rank: there a candidate
            // is checked by its version, while the heap checks the token that the pair makes.
            ranks_grow_ = ranks_grow_ && made_at[t] < 0;
            made_at[t] = std::max<std::int64_t>(made_at[t], e.rank);
        }
    const auto made = [&made_at](TokenId t) {
        const auto i = static_cast<std::size_t>(t);
        return i < made_at.size() ? made_at[i] : -1;
    };
    for (const MergeEntry &e : merges_)
        if (e.key != EMPTY_KEY) {
            const auto left = static_cast<TokenId>(e.key >> 32), right = static_cast<TokenId>(e.key & 0xFFFFFFFFu);
            // With A+C making AC at rank 0 and AC+G making ACG at rank 1, AC is made at 0, below
            // 1, so the order holds. Were the two ranks swapped, merging A+C could bring up a pair
            // of a rank already passed.
            ranks_grow_ = ranks_grow_ && made(left) < e.rank && made(right) < e.rank;
        }
    // The table has taken over the merges; from here on parts_.merges is empty, and ranks_ keeps
    // the count, replaced ones included.
    parts_.merges.clear();
    parts_.merges.shrink_to_fit();

    // Added tokens, found in the text as given or as normalized (their
    // content normalized the same way, as the library does).
    for (const auto &a : parts_.added) {
        std::string content = a.content;
        if (a.normalized) {
            std::string other;
            normalize(content, other);
        }
        // Normalizing can leave nothing, for instance of a token of spaces under a Strip. Such a
        // token has no first byte to index and could match nothing.
        if (content.empty()) continue;
        AddedSet &set = a.normalized ? normalized_ : raw_;
        set.tokens.emplace_back(std::move(content), a.id);
        set.starts[static_cast<std::uint8_t>(set.tokens.back().first[0])] = true;
    }
}

// Probes on from the pair's home slot until it meets the key or a free slot; nothing is ever
// removed from the table, so a free slot proves the pair absent.
const Bpe::MergeEntry *Bpe::merge_of(TokenId left, TokenId right) const noexcept {
    const std::uint64_t key = pair_key(left, right);
    for (std::size_t slot = slot_of(key, merge_shift_);; slot = (slot + 1) & (merges_.size() - 1)) {
        const MergeEntry &e = merges_[slot];
        if (e.key == key) return &e;
        if (e.key == EMPTY_KEY) return nullptr;
    }
}

// piece(start, end, id) for the pieces of s between the set's tokens (id
// NO_ID) and for each token found (its ID): leftmost first, the longest
// there.  Empty pieces are left out.
template <class Piece>
void Bpe::split_added(const AddedSet &set, const std::uint8_t *s, std::size_t n, Piece &&piece) {
    // Start of the text not yet handed on. With the token <s>, "xx<s>y" gives (0, 2, NO_ID), (2,
    // 5, its ID) and (5, 6, NO_ID).
    std::size_t start = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t longest = 0;
        TokenId id = NO_ID;
        // The first-byte table spares most positions the walk over the tokens. In that walk the
        // size is checked against n - i before comparing, and of tokens with equal content the
        // first listed wins.
        if (set.starts[s[i]])
            for (const auto &[token, token_id] : set.tokens)
                if (token.size() > longest && token.size() <= n - i && token.compare(0, token.size(),
                        reinterpret_cast<const char *>(s + i), token.size()) == 0)
                    longest = token.size(), id = token_id;
        if (longest == 0) {
            ++i;
            continue;
        }
        if (i > start) piece(start, i, NO_ID);
        piece(i, i + longest, id);
        // The search resumes after the token, so tokens found never overlap.
        i += longest;
        start = i;
    }
    if (start < n) piece(start, n, NO_ID);
}

// The whole text is checked before the first ID is put, so NotAscii leaves out and spans as they
// were. The check is also what keeps word()'s index into the 128-entry character tables in range.
void Bpe::encode(Bytes text, Scratch &scratch, std::vector<TokenId> &out, std::vector<Span> *spans) const {
    for (std::size_t i = 0; i < text.size; ++i)
        if (text.data[i] >= 0x80) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(text.data[i]));
            throw NotAscii(std::string("a sequence holds the byte ") + byte + ", which is not ASCII; the engine's BPE reads ASCII only (the tokenizers library reads the rest)");
        }
    const Sink sink{out, spans, 0};
    if (raw_.empty()) return normalized_piece(text.data, text.size, scratch, sink);
    split_added(raw_, text.data, text.size, [&](std::size_t start, std::size_t end, TokenId id) {
        if (id != NO_ID) return sink.put(id, start, end);
        // Offsets inside the piece count from 0; from(start) moves them back to their place in the
        // text.
        normalized_piece(text.data + start, end - start, scratch, sink.from(start));
    });
}

const char *const Bpe::LENGTHS_CHANGE =
    "the tokenizer's normalizer changes the text's length, so which letters a token stands for is not known";

// Answers from the normalizers alone, before any text is seen. A Strip passes here, so text that
// it does trim is caught later, in normalized_piece().
bool Bpe::keeps_lengths() const noexcept {
    using Kind = BpeParts::Normalizer::Kind;
    for (const auto &n : parts_.normalizers)
        if (n.kind == Kind::replace_run || (n.kind == Kind::replace && n.pattern.size() != n.content.size()))
            return false;
    return true;
}

// Applies the normalizers in order, each to the result of the one before. `other` is a second
// buffer to build in and swap with, so its former content is lost.
void Bpe::normalize(std::string &text, std::string &other) const {
    using Kind = BpeParts::Normalizer::Kind;
    for (const auto &n : parts_.normalizers) {
        switch (n.kind) {
        case Kind::strip: {
            std::size_t begin = 0, end = text.size();
            if (n.left)
                while (begin < end && rust_space(static_cast<std::uint8_t>(text[begin]))) ++begin;
            if (n.right)
                while (end > begin && rust_space(static_cast<std::uint8_t>(text[end - 1]))) --end;
            // The tail goes first: erasing the front would shift the text and make `end` point to
            // the wrong place.
            text.erase(end);
            text.erase(0, begin);
            break;
        }
        case Kind::replace: {
            std::size_t at = text.find(n.pattern);
            if (at == std::string::npos) break;
            other.clear();
            std::size_t from = 0;
            // Matches are taken left to right without overlap, and content put in is not searched
            // again: "AA" replaced by "A" turns "AAA" into "AA", not "A".
            for (; at != std::string::npos; at = text.find(n.pattern, from)) {
                other.append(text, from, at - from);
                other += n.content;
                from = at + n.pattern.size();
            }
            other.append(text, from, std::string::npos);
            text.swap(other);
            break;
        }
        case Kind::replace_run: {
            const char letter = n.pattern[0];
            std::size_t at = text.find(letter);
            if (at == std::string::npos) break;
            other.clear();
            std::size_t from = 0;
            while (at != std::string::npos) {
                std::size_t end = at;
                while (end < text.size() && text[end] == letter) ++end;
                // A shorter run is left behind `from` and copied along with the text around it.
                // With N, min_run 3 and content "-", "ANNNCNN" becomes "A-CNN".
                if (end - at >= n.min_run) {
                    other.append(text, from, at - from);
                    other += n.content;
                    from = end;
                }
                at = text.find(letter, end);
            }
            other.append(text, from, std::string::npos);
            text.swap(other);
            break;
        }
        case Kind::lowercase:
            for (char &c : text)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            break;
        }
    }
}

// A piece of the text between added tokens found as given: normalized, then
// split at the added tokens found as normalized, then pre-tokenized.
void Bpe::normalized_piece(const std::uint8_t *s, std::size_t n, Scratch &scratch, const Sink &out) const {
    std::string &text = scratch.normalized;
    // Normalizing works on this piece alone, so a Strip trims at the edges of added tokens too,
    // not just at the ends of the whole text.
    text.assign(reinterpret_cast<const char *>(s), n);
    normalize(text, scratch.other);
    // Spans are offsets into s, but the tokens are found in the normalized text; once the lengths
    // differ, the two no longer line up.
    if (out.spans != nullptr && text.size() != n) throw std::invalid_argument(LENGTHS_CHANGE);
    if (normalized_.empty()) return pre_tokenized(text, scratch, out);
    // normalize is done with `other`: it holds each piece between tokens.
    const auto *w = reinterpret_cast<const std::uint8_t *>(text.data());
    split_added(normalized_, w, text.size(), [&](std::size_t start, std::size_t end, TokenId id) {
        if (id != NO_ID) return out.put(id, start, end);
        scratch.other.assign(text, start, end - start);
        pre_tokenized(scratch.other, scratch, out.from(start));
    });
}

// Each pre-tokenizer refines the pieces left by the one before. Pieces stay index pairs into
// `text`, which is therefore not changed; it may be scratch.normalized or scratch.other, so
// neither may be written to here.
void Bpe::pre_tokenized(const std::string &text, Scratch &scratch, const Sink &out) const {
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
    auto &pieces = scratch.pieces, &split = scratch.split;
    pieces.clear();
    if (!text.empty()) pieces.emplace_back(0, text.size());
    using Kind = BpeParts::PreTokenizer::Kind;
    for (const auto &p : parts_.pre_tokenizers) {
        split.clear();
        const auto keep = [&split](std::size_t a, std::size_t b) {
            if (b > a) split.emplace_back(a, b);
        };
        for (const auto &[begin, end] : pieces) {
            if (p.kind == Kind::whitespace || p.kind == Kind::whitespace_split) {
                const bool classes = p.kind == Kind::whitespace;
                for (std::size_t i = begin; i < end;) {
                    if (rust_space(s[i])) {
                        ++i;
                        continue;
                    }
                    // The first byte sets the class that the piece must keep. "AC-G T" gives AC,
                    // -, G and T under Whitespace, but AC-G and T under WhitespaceSplit, which
                    // ignores classes.
                    const bool w = word_byte(s[i]);
                    std::size_t j = i + 1;
                    while (j < end && !rust_space(s[j]) && (!classes || word_byte(s[j]) == w)) ++j;
                    keep(i, j);
                    i = j;
                }
                continue;
            }
            // Split at a string: the piece as (start, end, found) runs, the
            // runs found those of the pattern (or the others, inverted),
            // then gathered by the behaviour.
            using Run = Scratch::Run;
            auto &runs = scratch.runs;
            auto &gathered = scratch.gathered;
            runs.clear();
            gathered.clear();
            std::size_t from = begin;
            const std::size_t m = p.pattern.size();
            // The search runs over the whole text, not the piece, so a match must also end within
            // the piece. Later matches lie further right, so the first one past the end can stop
            // the loop.
            for (std::size_t at = text.find(p.pattern, begin); at != std::string::npos && at + m <= end;
                 at = text.find(p.pattern, at + m)) {
                if (at > from) runs.push_back({from, at, p.invert});
                runs.push_back({at, at + m, !p.invert});
                from = at + m;
            }
            if (from < end) runs.push_back({from, end, p.invert});
            bool previous = false;
            switch (p.behavior) {
            case Behavior::removed:
                for (const Run &r : runs)
                    if (!r.found) keep(r.a, r.b);
                // Goes on to the next piece: the runs were kept directly and `gathered` is empty.
                continue;
            case Behavior::isolated:
                for (const Run &r : runs) keep(r.a, r.b);
                continue;
            case Behavior::contiguous:
                for (const Run &r : runs) {
                    // "A--B" split at "-" gives A, -- and B. `previous` starts out false, so the
                    // check for empty keeps a first run that was not found from extending a piece
                    // that does not exist.
                    if (r.found == previous && !gathered.empty()) gathered.back().second = r.b;
                    else gathered.emplace_back(r.a, r.b);
                    previous = r.found;
                }
                break;
            case Behavior::merged_with_previous:
                for (const Run &r : runs) {
                    // Only the first of several matches in a row joins the text before it: "A--B"
                    // gives A-, - and B.
                    if (r.found && !previous && !gathered.empty()) gathered.back().second = r.b;
                    else gathered.emplace_back(r.a, r.b);
                    previous = r.found;
                }
                break;
            case Behavior::merged_with_next:
                // The mirror image, walked from the right and then put back in order: "A--B" gives
                // A, - and -B.
                for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
                    if (r->found && !previous && !gathered.empty()) gathered.back().first = r->a;
                    else gathered.emplace_back(r->a, r->b);
                    previous = r->found;
                }
                std::reverse(gathered.begin(), gathered.end());
                break;
            }
            for (const auto &[a, b] : gathered) keep(a, b);
        }
        pieces.swap(split);
    }
    for (const auto &[begin, end] : pieces) word(s + begin, end - begin, scratch, out.from(begin));
}

// One word by the model: its characters' tokens, then the merges, the
// lowest rank first and the leftmost of equal ones, as the library's heap
// orders them.
void Bpe::word(const std::uint8_t *w, std::size_t n, Scratch &scratch, const Sink &out) const {
    if (n == 0) return;
    // A word that is itself in the vocabulary becomes that one token. Other words still go through
    // the characters and merges below.
    if (parts_.ignore_merges) {
        const std::string whole(reinterpret_cast<const char *>(w), n);
        const auto it = std::lower_bound(words_.begin(), words_.end(), std::make_pair(whole, NO_ID));
        if (it != words_.end() && it->first == whole) return out.put(it->second, 0, n);
    }
    auto &symbols = scratch.symbols;
    symbols.clear();
    const auto add = [&symbols](TokenId id, std::size_t first, std::size_t last) {
        const auto at = static_cast<std::int32_t>(symbols.size());
        // Symbols form a doubly linked list by index, with -1 for no neighbour. The last one's
        // next points past the end until it is set after the loop.
        symbols.push_back({id, at - 1, at + 1, true, 0, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
    };
    TokenId pending_unknown = NO_ID;  // an unknown token not yet added: fuse_unknown may add to it
    std::size_t unknown_from = 0, unknown_to = 0;  // its letters (a byte fallback's may come first)
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t place = place_of(i == 0, i + 1 == n);
        const TokenId id = chars_[place][w[i]];
        if (id != NO_ID) {
            if (pending_unknown != NO_ID) add(pending_unknown, unknown_from, unknown_to), pending_unknown = NO_ID;
            add(id, i, i + 1);
            continue;
        }
        const auto &bytes = fallback_[place][w[i]];
        if (!bytes.empty()) {
            for (const TokenId b : bytes) add(b, i, i + 1);
            continue;
        }
        // The character is dropped without an ID. Its neighbours become adjacent and may merge,
        // and the merged token's span then covers the dropped letter.
        if (parts_.unknown == NO_ID) continue;
        if (pending_unknown != NO_ID && !parts_.fuse_unknown) add(pending_unknown, unknown_from, unknown_to);
        // In "ANNC" with N unknown, fusing keeps the start at 1 and moves the end to 3, so one
        // unknown token covers [1, 3). Without fusing, each N gives its own token.
        if (pending_unknown == NO_ID || !parts_.fuse_unknown) unknown_from = i;
        unknown_to = i + 1;
        pending_unknown = parts_.unknown;
    }
    if (pending_unknown != NO_ID) add(pending_unknown, unknown_from, unknown_to);
    // All characters may have been dropped; back() below needs at least one symbol.
    if (symbols.empty()) return;
    // Symbols are numbered in 32 bits (a word is a whole row where nothing
    // splits it: a record without windows).
    if (symbols.size() >= static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("a word of " + std::to_string(n) +
                                " letters is more than the engine's BPE takes; cut the sequence into windows");
    symbols.back().next = -1;

    if (ranks_grow_) merge_by_rank(scratch);
    else merge_by_heap(scratch);
    for (const auto &s : symbols)
        if (s.alive) out.put(s.id, s.first, s.last);
}

namespace {

// The symbols at pos and after it merged into `merged`; the pairs that
// changed (at pos and before it) have a new version.
void merge_at(std::vector<Bpe::Scratch::Symbol> &symbols, std::uint32_t pos, TokenId merged) {
    // The left symbol takes over the right one's letters and link, and the right one stays in the
    // vector as dead, so positions held by candidates remain valid. The caller makes sure that
    // s.next is not -1.
    auto &s = symbols[pos];
    auto &right = symbols[static_cast<std::size_t>(s.next)];
    s.id = merged;
    ++s.version;
    s.last = right.last;
    right.alive = false;
    s.next = right.next;
    if (s.next >= 0) symbols[static_cast<std::size_t>(s.next)].prev = static_cast<std::int32_t>(pos);
    if (s.prev >= 0) ++symbols[static_cast<std::size_t>(s.prev)].version;
}

}  // namespace

void Bpe::merge_by_heap(Scratch &scratch) const {
    auto &symbols = scratch.symbols;
    auto &heap = scratch.heap;
    heap.clear();
    // The standard heap functions put the greatest element on top, so ordering by "later" brings
    // up the lowest rank and, among equals, the leftmost position.
    const auto later = [](const Scratch::Candidate &a, const Scratch::Candidate &b) {
        return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
    };
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
        if (const MergeEntry *m = merge_of(symbols[i].id, symbols[i + 1].id))
            heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->merged});
    std::make_heap(heap.begin(), heap.end(), later);
    const auto push = [&](std::int32_t pos, TokenId left, TokenId right) {
        if (const MergeEntry *m = merge_of(left, right)) {
            heap.push_back({m->rank, static_cast<std::uint32_t>(pos), m->merged});
            std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const Scratch::Candidate top = heap.back();
        heap.pop_back();
        const auto &s = symbols[top.pos];
        if (!s.alive || s.next < 0) continue;
        // A candidate outlived by an earlier merge: its pair is gone.
        const MergeEntry *m = merge_of(s.id, symbols[static_cast<std::size_t>(s.next)].id);
        // The pair now at this position is looked up afresh and judged by the token it makes, so a
        // candidate queued for an earlier pair still counts if the present one makes the same
        // token.
        if (m == nullptr || m->merged != top.merged) continue;
        merge_at(symbols, top.pos, top.merged);
        if (s.prev >= 0) push(s.prev, symbols[static_cast<std::size_t>(s.prev)].id, s.id);
        if (s.next >= 0) push(static_cast<std::int32_t>(top.pos), s.id, symbols[static_cast<std::size_t>(s.next)].id);
    }
}

// The heap's order without the heap: a merge of rank r only makes pairs of
// higher rank, so each rank's candidates are all known when it comes up,
// and are taken leftmost first.
void Bpe::merge_by_rank(Scratch &scratch) const {
    auto &symbols = scratch.symbols;
    auto &entries = scratch.entries;
    auto &head = scratch.head;
    auto &ranks = scratch.ranks;
    auto &due = scratch.due;
    // Set up only when the number of ranks changes. Otherwise the loop below has left each list at
    // -1 and each bit at 0 after the previous word, which any change to it must preserve.
    if (head.size() != ranks_) head.assign(ranks_, -1), ranks.assign((ranks_ + 63) / 64, 0);
    entries.clear();
    const auto push = [&](std::int32_t pos, TokenId left, TokenId right) {
        if (const MergeEntry *m = merge_of(left, right)) {
            // The new entry goes to the front of its rank's list and records the pair's current
            // version, so push() must come after merge_at() has raised it.
            entries.push_back({static_cast<std::uint32_t>(pos), symbols[static_cast<std::size_t>(pos)].version,
                               m->merged, head[m->rank]});
            head[m->rank] = static_cast<std::int32_t>(entries.size() - 1);
            ranks[m->rank >> 6] |= std::uint64_t{1} << (m->rank & 63);
        }
    };
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
        push(static_cast<std::int32_t>(i), symbols[i].id, symbols[i + 1].id);
    // Moves on only once the word of bits is 0, since a merge may set a higher bit in the same
    // word. Lower ranks cannot appear, so there is no going back.
    for (std::size_t word = 0; word < ranks.size();) {
        if (ranks[word] == 0) {
            ++word;
            continue;
        }
        // The lowest bit set is the next rank: bit 6 of word 1 is rank 70. The count of trailing
        // zeros is undefined for 0, which the check above excludes.
        const auto rank = static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(ranks[word])));
        ranks[word] &= ranks[word] - 1;
        due.clear();
        for (std::int32_t e = head[rank]; e >= 0; e = entries[static_cast<std::size_t>(e)].next)
            due.push_back(static_cast<std::uint32_t>(e));
        head[rank] = -1;
        // Leftmost first: a rank's candidates are mostly listed right to left.
        const auto left_of = [&entries](std::uint32_t a, std::uint32_t b) { return entries[a].pos < entries[b].pos; };
        if (std::is_sorted(due.rbegin(), due.rend(), left_of)) std::reverse(due.begin(), due.end());
        else std::sort(due.begin(), due.end(), left_of);
        for (const std::uint32_t e : due) {
            const Scratch::Entry candidate = entries[e];  // a copy: push() may move the entries
            const std::uint32_t pos = candidate.pos;
            const auto &s = symbols[pos];
            // Drops candidates whose pair has changed. In "AAA" with a merge A+A, positions 0 and
            // 1 are both due; merging at 0 uses up symbol 1, so the second is skipped and AA, A
            // remain.
            if (!s.alive || s.version != candidate.version || s.next < 0) continue;
            merge_at(symbols, pos, candidate.merged);
            if (s.prev >= 0) push(s.prev, symbols[static_cast<std::size_t>(s.prev)].id, s.id);
            if (s.next >= 0) push(static_cast<std::int32_t>(pos), s.id, symbols[static_cast<std::size_t>(s.next)].id);
        }
    }
}

}  // namespace tavrin::engine
