#include "engine/kmer_ids.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/sequence.hpp"

namespace tavrin::engine {

namespace {

// The number of a token of A, C, G, T (upper case) only, or false.
bool kmer_number(const std::uint8_t *token, std::size_t size, std::uint64_t &number) noexcept {
    number = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t code = BASE_CODE_AS_IS[token[i]];
        if (code == NOT_A_BASE) return false;
        number = number << 2 | code;
    }
    return true;
}

const std::uint8_t *bytes_of(const std::string &s) noexcept { return reinterpret_cast<const std::uint8_t *>(s.data()); }

}  // namespace

bool Vocabulary::in_kmer_set(const std::string &token) const noexcept {
    std::uint64_t number;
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
    if (first < 0 || static_cast<std::uint64_t>(first) + count - 1 > std::numeric_limits<TokenId>::max())
        throw std::invalid_argument("the built-in set of k-mers would have IDs beyond " +
                                    std::to_string(std::numeric_limits<TokenId>::max()));
    set_k_ = k;
    set_first_ = first;
    for (const auto &token : tokens_)
        if (in_kmer_set(token.first)) {
            set_k_ = 0;
            return false;
        }
    max_id_ = std::max(max_id_, static_cast<TokenId>(static_cast<std::uint64_t>(first) + count - 1));
    return true;
}

std::size_t Vocabulary::size() const noexcept {
    return tokens_.size() + (set_k_ > 0 ? std::size_t{1} << (2 * set_k_) : 0);
}

TokenId Vocabulary::find(const std::uint8_t *token, std::size_t size) const {
    std::uint64_t number;
    if (set_k_ > 0 && size == static_cast<std::size_t>(set_k_) && kmer_number(token, size, number))
        return set_first_ + static_cast<TokenId>(number);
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
    for (const auto &[token, id] : tokens_) {
        if (token.size() != width) continue;
        std::uint64_t number;
        if (!kmer_number(bytes_of(token), width, number)) {
            lookup->others = true;
            continue;
        }
        // A k-mer of the set is never among the tokens, so a rank lookup
        // needs nothing more.
        if (k <= DENSE_MAX_K) {
            if (lookup->dense.empty()) {
                lookup->kind = KmerLookup::Kind::dense;
                lookup->dense.assign(std::size_t{1} << (2 * k), unknown_);
            }
            lookup->dense[number] = id;
        } else {
            lookup->kind = KmerLookup::Kind::sparse;
            lookup->sparse.emplace(number, id);
        }
    }
    return lookup;
}

const KmerLookup &Vocabulary::lookup(int k) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    frozen_ = true;
    auto &slot = lookups_.at(static_cast<std::size_t>(k));
    if (!slot) slot = make_lookup(k);
    return *slot;
}

namespace {

// The window loops, the same for every kind of lookup: `kmer(number)`
// answers a window of bases, `other(start)` any other.
struct WindowLoop {
    Bytes seq;
    std::size_t width;
    std::size_t stride;
    const std::uint8_t *code_of;

    std::uint64_t mask() const noexcept {
        return width == MAX_K ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * width)) - 1;
    }

    // Every window as if it had bases only, in one pass with nothing but a
    // multiply-add on the path from window to window; true when some byte
    // was not a base.  Such a byte adds its code, 4, to the number: the carry
    // lands among the bases before it, which only the windows that hold it
    // still see, and those are looked up again by others().
    template <class Id, class Kmer>
    bool as_bases(Kmer &&kmer, Id *out) const {
        const std::uint8_t *s = seq.data;
        const std::uint64_t m = mask();
        std::uint64_t number = 0;
        unsigned seen = 0;
        std::size_t i = 0;
        for (; i + 1 < width; ++i) {
            const unsigned code = code_of[s[i]];
            seen |= code;
            number = number * 4 + code;
        }
        if (stride == 1) {
#pragma GCC unroll 4
            for (; i < seq.size; ++i) {
                const unsigned code = code_of[s[i]];
                seen |= code;
                number = number * 4 + code;
                *out++ = static_cast<Id>(kmer(number & m));
            }
        } else {
            for (std::size_t until = 1; i < seq.size; ++i) {
                const unsigned code = code_of[s[i]];
                seen |= code;
                number = number * 4 + code;
                if (--until == 0) {
                    until = stride;
                    *out++ = static_cast<Id>(kmer(number & m));
                }
            }
        }
        return (seen & NOT_A_BASE) != 0;
    }

    // The windows that hold a byte other than a base, looked up again.
    template <class Id, class Other>
    void others(Other &&other, Id *out) const {
        const std::size_t last = seq.size - width;  // the last start a window can have
        std::size_t from = 0;                         // windows before this are done
        for (std::size_t p = 0; p < seq.size && from <= last; ++p) {
            if (code_of[seq.data[p]] != NOT_A_BASE) continue;
            std::size_t start = std::max(from, p + 1 >= width ? p + 1 - width : 0);
            start = (start + stride - 1) / stride * stride;
            const std::size_t end = std::min(p, last);
            for (; start <= end; start += stride) out[start / stride] = static_cast<Id>(other(start));
            from = end + 1;
        }
    }

    // Window by window in order, stopping at the first without an ID: for a
    // vocabulary without an unknown token.  Returns its start, or NO_WINDOW.
    template <class Id, class Kmer, class Other>
    std::size_t checked(Kmer &&kmer, Other &&other, Id *out) const {
        const std::uint64_t m = mask();
        std::uint64_t number = 0;
        std::size_t clean_from = 0;  // windows starting here or later have bases only, so far
        std::size_t next = 0;        // the start of the next window taken
        for (std::size_t i = 0; i < seq.size; ++i) {
            const std::uint8_t code = code_of[seq.data[i]];
            number = number * 4 + (code & 3U);
            if (code == NOT_A_BASE) clean_from = i + 1;
            if (i + 1 < width || i + 1 - width != next) continue;
            const std::size_t start = next;
            next += stride;
            const TokenId id = start >= clean_from ? kmer(number & m) : other(start);
            if (id < 0) return start;
            *out++ = static_cast<Id>(id);
        }
        return NO_WINDOW;
    }

    template <class Id, class Kmer, class Other>
    std::size_t run(bool check, Kmer &&kmer, Other &&other, Id *out) const {
        if (check) return checked(kmer, other, out);
        if (as_bases(kmer, out)) others(other, out);
        return NO_WINDOW;
    }
};

}  // namespace

template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, int k, std::size_t stride, bool as_is, Bytes seq, Id *out) {
    if (window_count(seq.size, k, stride) == 0) return NO_WINDOW;
    return kmer_ids(vocabulary, vocabulary.lookup(k), k, stride, as_is, seq, out);
}

template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, const KmerLookup &lookup, int k, std::size_t stride, bool as_is,
                     Bytes seq, Id *out) {
    if (window_count(seq.size, k, stride) == 0) return NO_WINDOW;
    const TokenId unknown = vocabulary.unknown();
    const std::uint8_t *code_of = as_is ? BASE_CODE_AS_IS.data() : BASE_CODE_READ.data();
    const auto width = static_cast<std::size_t>(k);
    std::string window;
    auto other = [&](std::size_t start) {
        if (!lookup.others) return unknown;
        const std::uint8_t *w = seq.data + start;
        window.assign(reinterpret_cast<const char *>(w), width);
        if (!as_is)
            for (auto &c : window) c = static_cast<char>(PEER_LETTERS[static_cast<std::uint8_t>(c)]);
        const TokenId id = vocabulary.find(bytes_of(window), width);
        return id == NO_ID ? unknown : id;
    };
    const WindowLoop loop{seq, width, stride, code_of};
    const bool check = unknown < 0;
    switch (lookup.kind) {
        case KmerLookup::Kind::rank: {
            const TokenId first = lookup.first;
            return loop.run(check, [first](std::uint64_t n) { return first + static_cast<TokenId>(n); }, other, out);
        }
        case KmerLookup::Kind::dense: {
            const TokenId *table = lookup.dense.data();
            return loop.run(check, [table](std::uint64_t n) { return table[n]; }, other, out);
        }
        case KmerLookup::Kind::sparse:
            return loop.run(
                check,
                [&lookup, unknown](std::uint64_t n) {
                    const auto it = lookup.sparse.find(n);
                    return it == lookup.sparse.end() ? unknown : it->second;
                },
                other, out);
        case KmerLookup::Kind::none:
            break;
    }
    return loop.run(check, [unknown](std::uint64_t) { return unknown; }, other, out);
}

#define TAVRIN_KMER_IDS(Id)                                                                                   \
    template std::size_t kmer_ids<Id>(const Vocabulary &, int, std::size_t, bool, Bytes, Id *);                 \
    template std::size_t kmer_ids<Id>(const Vocabulary &, const KmerLookup &, int, std::size_t, bool, Bytes, Id *);
TAVRIN_KMER_IDS(std::int32_t)
TAVRIN_KMER_IDS(std::int64_t)
TAVRIN_KMER_IDS(std::uint16_t)
#undef TAVRIN_KMER_IDS

}  // namespace tavrin::engine
