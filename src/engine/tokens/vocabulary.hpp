// Tokens and their IDs, as the engine's rules read them: tokens added one by
// one, or the built-in set of every k-mer numbered by rank, and for each k
// the lookup that answers a window of that length (a table, a map, or the
// window's own number).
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

namespace tavrin::engine {

using TokenId = std::int32_t;
constexpr TokenId NO_ID = -1;

constexpr int MAX_K = 32;            // a base takes two bits of a 64-bit code
constexpr int MAX_KMER_SET_K = 15;   // 4^15 IDs and a few specials fit an int32
constexpr int DENSE_MAX_K = 10;      // a table of 4^k IDs, 4 MiB at k = 10
constexpr std::size_t NO_WINDOW = std::numeric_limits<std::size_t>::max();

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

}  // namespace tavrin::engine
