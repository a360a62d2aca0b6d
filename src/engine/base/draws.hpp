// The one source of randomness of the genome datasets and their sampler: a
// hash of the seed, the epoch, an index and which draw it is (splitmix64
// rounds), never a generator's state, so that a draw is the same in any
// process, in any order, on any thread.
#pragma once

#include <cstdint>

namespace tavrin::engine {

constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Each value enters multiplied by an odd constant of its own, mod 2^64.
constexpr std::uint64_t drawn(std::uint64_t seed, std::uint64_t epoch, std::uint64_t index, std::uint64_t draw) noexcept {
    std::uint64_t x = splitmix64(index ^ seed * 0x9E3779B97F4A7C15u);
    x = splitmix64(x ^ epoch * 0xD1B54A32D192ED03u);
    return splitmix64(x ^ draw * 0x8CB92BA72F3D8DD7u);
}

// An integer in [0, n) from a draw (n >= 1): its top 53 bits as a fraction
// of one, times n, in doubles as numpy would do it.
constexpr std::int64_t below(std::uint64_t x, std::int64_t n) noexcept {
    const auto at = static_cast<std::int64_t>(static_cast<double>(x >> 11) * 0x1p-53 * static_cast<double>(n));
    return at < n - 1 ? at : n - 1;
}

}  // namespace tavrin::engine
