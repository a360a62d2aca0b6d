/*
 * Fills a vocabulary and turns tokens into IDs. Tokens come one by one or as a single numbered set
 * of k-mers, and no token may be in both, so an ID in the set is plain arithmetic. The first
 * lookup ends the filling; for its k, the tokens of that length are split into those of bases
 * only, found by a two-bit number, and the rest, numbered by four-bit letters or left to their
 * text.
 */
#include "engine/tokens/vocabulary.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/base/alphabet.hpp"
#include "kernels/words.hpp"

namespace tavrin::engine {

namespace {

// The number of a token of A, C, G, T (upper case) only, or false.
bool kmer_number(const std::uint8_t *token, std::size_t size, std::uint64_t &number) noexcept {
    number = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t code = BASE_CODE_AS_IS[token[i]];
        if (is_other(code)) return false;
        // The first letter ends in the highest bits, so k letters give a number below 4^k. Callers
        // keep to 32 letters, which fill the 64 bits.
        number = number << 2 | code;
    }
    return true;
}

const std::uint8_t *bytes_of(const std::string &s) noexcept { return reinterpret_cast<const std::uint8_t *>(s.data()); }

}  // namespace

bool Vocabulary::in_kmer_set(const std::string &token) const noexcept {
    std::uint64_t number;
    // Without the test of set_k_, an empty token would pass as a k-mer of length 0.
    return set_k_ > 0 && token.size() == static_cast<std::size_t>(set_k_) &&
           kmer_number(bytes_of(token), token.size(), number);
}

// Under the lock that lookup() takes, so that a vocabulary handed to
// threads while it is still being filled fails plainly rather than racing.
void Vocabulary::check_not_used() const {
    if (frozen_) throw std::logic_error("a vocabulary is complete once it has been used");
}

bool Vocabulary::add(const std::string &token, TokenId id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    check_not_used();
    // A k-mer of the set counts as present though tokens_ does not hold it. A repeated token keeps
    // its first ID.
    if (in_kmer_set(token) || !tokens_.emplace(token, id).second) return false;
    max_id_ = std::max(max_id_, id);
    return true;
}

void Vocabulary::set_unknown(TokenId id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    check_not_used();
    unknown_ = id < 0 ? NO_ID : id;
}

bool Vocabulary::add_kmer_set(int k, TokenId first) {
    const std::lock_guard<std::mutex> lock(mutex_);
    check_not_used();
    if (set_k_ != 0) throw std::logic_error("a vocabulary holds one set of k-mers");
    if (k < 1 || k > MAX_KMER_SET_K)
        throw std::invalid_argument("k must be between 1 and " + std::to_string(MAX_KMER_SET_K) +
                                    " for the built-in set of k-mers");
    const auto count = std::uint64_t{1} << (2 * k);
    // Added in 64 bits, so the sum cannot wrap: at k = 15 the set takes 1,073,741,824 IDs, and
    // first may be 1,073,741,824 at most.
    if (first < 0 || static_cast<std::uint64_t>(first) + count - 1 > std::numeric_limits<TokenId>::max())
        throw std::invalid_argument("the built-in set of k-mers would have IDs beyond " +
                                    std::to_string(std::numeric_limits<TokenId>::max()));
    // Set before the loop because in_kmer_set() reads set_k_.
    set_k_ = k;
    set_first_ = first;
    for (const auto &token : tokens_)
        if (in_kmer_set(token.first)) {
            // Back to no set, so the tokens stay usable and another k can be tried.
            set_k_ = 0;
            return false;
        }
    max_id_ = std::max(max_id_, static_cast<TokenId>(static_cast<std::uint64_t>(first) + count - 1));
    return true;
}

std::size_t Vocabulary::size() const noexcept {
    // The two parts share no token, so the sum counts none twice.
    return tokens_.size() + (set_k_ > 0 ? std::size_t{1} << (2 * set_k_) : 0);
}

TokenId Vocabulary::find(const std::uint8_t *token, std::size_t size) const {
    std::uint64_t number;
    if (set_k_ > 0 && size == static_cast<std::size_t>(set_k_) && kmer_number(token, size, number))
        return set_first_ + static_cast<TokenId>(number);
    // Also reached by a token of the set's length that has another letter, such as an N.
    const auto it = tokens_.find(std::string(reinterpret_cast<const char *>(token), size));
    return it == tokens_.end() ? NO_ID : it->second;
}

std::unique_ptr<KmerLookup> Vocabulary::make_lookup(int k) const {
    auto lookup = std::make_unique<KmerLookup>();
    const auto width = static_cast<std::size_t>(k);
    if (k == set_k_) {
        lookup->kind = KmerLookup::Kind::rank;
        lookup->first = set_first_;
    }
    std::vector<std::pair<const std::string *, TokenId>> others;
    for (const auto &[token, id] : tokens_) {
        if (token.size() != width) continue;
        std::uint64_t number;
        if (!kmer_number(bytes_of(token), width, number)) {
            others.emplace_back(&token, id);
            continue;
        }
        // A k-mer of the set is never among the tokens, so a rank lookup
        // needs nothing more.
        if (k <= DENSE_MAX_K) {
            if (lookup->dense.empty()) {
                lookup->kind = KmerLookup::Kind::dense;
                // Filled with the unknown ID, so a k-mer without a token needs no second test.
                lookup->dense.assign(std::size_t{1} << (2 * k), unknown_);
            }
            lookup->dense[number] = id;
        } else {
            lookup->kind = KmerLookup::Kind::sparse;
            lookup->sparse.emplace(number, id);
        }
    }
    fill_others(*lookup, k, others);
    return lookup;
}

void Vocabulary::fill_others(KmerLookup &lookup, int k,
                             const std::vector<std::pair<const std::string *, TokenId>> &others) {
    // Letter numbers: A, C, G, T, then every byte of the other tokens.  A
    // window with a byte outside them cannot be a token.
    std::array<std::uint8_t, 256> letter{};
    int letters = 0;
    for (const char c : {'A', 'C', 'G', 'T'}) letter[static_cast<std::uint8_t>(c)] = static_cast<std::uint8_t>(++letters);
    bool packs = k <= KmerLookup::PACKED_MAX_K;
    for (const auto &[token, id] : others)
        for (const char c : *token) {
            auto &l = letter[static_cast<std::uint8_t>(c)];
            if (l != 0) continue;
            if (letters == KmerLookup::OTHER_LETTERS) {
                packs = false;
                // A, C, G, T take 1 to 4, so eleven more bytes can have numbers of their own; from
                // the twelfth on they share 15.
                l = KmerLookup::OTHER_LETTERS;  // a letter all the same: only "not a token's" matters now
            } else {
                l = static_cast<std::uint8_t>(++letters);
            }
        }
    lookup.others = others.empty() ? KmerLookup::Others::none
                    : packs        ? KmerLookup::Others::packed
                                   : KmerLookup::Others::text;
    lookup.letter_as_is = letter;
    for (std::size_t b = 0; b < 256; ++b) lookup.letter_read[b] = letter[PEER_LETTERS[b]];
    if (lookup.others != KmerLookup::Others::packed) return;
    for (const auto &[token, id] : others) {
        std::uint64_t number = 0;
        // Sixteen letters fill the 64 bits. If N is letter 5, NA gives 5 * 16 + 1 = 81.
        for (const char c : *token) number = number << 4 | letter[static_cast<std::uint8_t>(c)];
        lookup.add_packed(number, id);
    }
}

const KmerLookup &Vocabulary::lookup(int k) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    frozen_ = true;
    // A k above MAX_K, or a negative one, throws std::out_of_range here.
    auto &slot = lookups_.at(static_cast<std::size_t>(k));
    // A filled slot is never replaced, so the reference stays good after the lock is released.
    if (!slot) slot = make_lookup(k);
    return *slot;
}

}  // namespace tavrin::engine
