// k-mer windows to the IDs of a vocabulary, the way a language model takes
// them.  A window of A, C, G and T only is read as a number, two bits a base,
// computed from the one before; the vocabulary answers such numbers from a
// table (or from the number itself for the built-in set of all k-mers), and
// only the rare window with another byte in it is looked up by its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/records.hpp"
#include "engine/sequence.hpp"

namespace tavrin::engine {

using TokenId = std::int32_t;
constexpr TokenId NO_ID = -1;

constexpr int MAX_K = 32;            // a base takes two bits of a 64-bit code
constexpr int MAX_KMER_SET_K = 15;   // 4^15 IDs and a few specials fit an int32
constexpr int DENSE_MAX_K = 10;      // a table of 4^k IDs, 4 MiB at k = 10
constexpr std::size_t NO_WINDOW = std::numeric_limits<std::size_t>::max();

// Base codes in the order the k-mers sort in, so that the number of a k-mer
// is its rank: A, C, G, T are 0 to 3.  Every other byte has the NOT_A_BASE
// bit, and says what it is besides, so that a sequence whose only other
// byte is N (an assembly's gaps) has its N's found by memchr: N is 4, n read
// as N 4 | LOWER_N, anything else 4 | OTHER_THAN_N.  (A code of 4 or more
// only changes the numbers of the windows that hold it: the low 2k bits of a
// number are its last k codes times powers of 4.)
constexpr std::uint8_t NOT_A_BASE = 4, OTHER_THAN_N = 8, LOWER_N = 16;
constexpr bool is_other(std::uint8_t code) noexcept { return code >= NOT_A_BASE; }
inline constexpr std::array<std::uint8_t, 256> BASE_CODE_AS_IS = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto &c : t) c = NOT_A_BASE | OTHER_THAN_N;
    t['A'] = 0; t['C'] = 1; t['G'] = 2; t['T'] = 3;
    t['N'] = NOT_A_BASE;
    return t;
}();
// The same for letters read as the other tools read them (PEER_LETTERS).
inline constexpr std::array<std::uint8_t, 256> BASE_CODE_READ = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = BASE_CODE_AS_IS[PEER_LETTERS[b]];
    t['n'] = NOT_A_BASE | LOWER_N;
    return t;
}();

// Windows start at 0, stride, 2 * stride, ... while a whole window fits.
constexpr std::size_t window_count(std::size_t n, int k, std::size_t stride) noexcept {
    const auto width = static_cast<std::size_t>(k);
    return n < width ? 0 : (n - width) / stride + 1;
}

// How a vocabulary answers the windows of one k.
struct KmerLookup {
    enum class Kind { none, rank, dense, sparse };
    Kind kind = Kind::none;           // for windows of A, C, G, T
    TokenId first = 0;                // rank: the ID is first + the window's number
    std::vector<TokenId> dense;       // 4^k IDs, the unknown ID where there is none
    std::unordered_map<std::uint64_t, TokenId> sparse;

    // Windows with another byte in them (N runs, IUPAC codes, anything).
    //  none:   no token of length k has such a byte: they are all unknown;
    //  packed: the letters of those tokens and A, C, G, T are few enough
    //          (OTHER_LETTERS) to number a window four bits a byte, k up to
    //          16, and a window is answered from `packed_ids` by its number;
    //  text:   looked up by their text.
    enum class Others { none, packed, text };
    static constexpr int OTHER_LETTERS = 15;
    static constexpr int PACKED_MAX_K = 16;
    Others others = Others::none;
    // A byte's letter number (1 to 15; 0: a byte no token has) as it is,
    // and as read like the other tools read it.
    std::array<std::uint8_t, 256> letter_as_is{}, letter_read{};
    std::unordered_map<std::uint64_t, TokenId> packed_ids;
    // One bit per hash of the numbers in packed_ids: most windows with an N
    // in them are no token, and are told so without a look in the map.
    static constexpr int FILTER_BITS = 16;
    std::vector<std::uint64_t> packed_filter;

    static std::size_t filter_bit(std::uint64_t number) noexcept {
        return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15u) >> (64 - FILTER_BITS));
    }
    void add_packed(std::uint64_t number, TokenId id) {
        if (packed_filter.empty()) packed_filter.assign((std::size_t{1} << FILTER_BITS) / 64, 0);
        packed_ids.emplace(number, id);
        const std::size_t bit = filter_bit(number);
        packed_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    TokenId packed_id(std::uint64_t number, TokenId unknown) const {
        const std::size_t bit = filter_bit(number);
        if ((packed_filter[bit / 64] >> (bit % 64) & 1) == 0) return unknown;
        const auto it = packed_ids.find(number);
        return it == packed_ids.end() ? unknown : it->second;
    }
};

// Tokens and their IDs.  Built once, then read from any number of threads:
// tokens can be added only until the first lookup is made.
class Vocabulary {
  public:
    // False when the token is there already.
    bool add(const std::string &token, TokenId id);
    // Every k-mer over A, C, G, T, the IDs first + its rank (AA..A first);
    // false when a token added before is one of them.  k is 1 to
    // MAX_KMER_SET_K and the last ID must be an int32 (std::invalid_argument).
    bool add_kmer_set(int k, TokenId first);
    // The ID a window without one gets (NO_ID: none, such a window is an
    // error).  Set before the first lookup, as the tokens are: the dense
    // tables are filled with it.
    void set_unknown(TokenId id);
    TokenId unknown() const noexcept { return unknown_; }

    TokenId find(const std::uint8_t *token, std::size_t size) const;
    std::size_t size() const noexcept;
    TokenId max_id() const noexcept { return max_id_; }
    int kmer_set_k() const noexcept { return set_k_; }
    TokenId kmer_set_first() const noexcept { return set_first_; }
    const std::unordered_map<std::string, TokenId> &tokens() const noexcept { return tokens_; }

    // Made on first use for each k, then kept.
    const KmerLookup &lookup(int k) const;

  private:
    void check_not_used() const;
    bool in_kmer_set(const std::string &token) const noexcept;
    std::unique_ptr<KmerLookup> make_lookup(int k) const;
    static void fill_others(KmerLookup &lookup, int k,
                            const std::vector<std::pair<const std::string *, TokenId>> &others);

    std::unordered_map<std::string, TokenId> tokens_;
    TokenId unknown_ = NO_ID;
    int set_k_ = 0;
    TokenId set_first_ = 0;
    TokenId max_id_ = NO_ID;
    mutable std::mutex mutex_;
    mutable std::array<std::unique_ptr<KmerLookup>, MAX_K + 1> lookups_{};
    mutable bool frozen_ = false;
};

// The IDs of the windows of `seq` into out[0 .. window_count).  Letters are
// read as the other tools read them unless as_is.  A window the vocabulary
// has no ID for gets its unknown ID; when it has none, the start of the
// first such window is returned (and `out` is filled up to it), otherwise
// NO_WINDOW.
template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, int k, std::size_t stride, bool as_is, Bytes seq, Id *out);
// The same with the vocabulary's lookup for k taken once beforehand, for
// many sequences in a row.
template <class Id>
std::size_t kmer_ids(const Vocabulary &vocabulary, const KmerLookup &lookup, int k, std::size_t stride, bool as_is,
                     Bytes seq, Id *out);

}  // namespace tavrin::engine
