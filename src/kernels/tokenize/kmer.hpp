// k-mer windows over plain bytes.  The loops hand each item's bytes to a
// caller-supplied `emit`, so the same loop serves every item type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tavrin {

// The one k range check of every tokenizer: 1 <= k <= n, in bytes.
inline std::size_t checked_k(std::int32_t k, std::ptrdiff_t n) {
    if (k < 1 || static_cast<std::ptrdiff_t>(k) > n)
        throw std::invalid_argument("k must be between 1 and sequence length");
    return static_cast<std::size_t>(k);
}

constexpr std::size_t window_count(std::size_t n, std::size_t k) noexcept { return n - k + 1; }

// Number of gapped items, windows * k.  Returns false when the product cannot
// be represented as a list length, which no list can then hold anyway.
constexpr bool gapped_item_count(std::size_t n, std::size_t k, std::size_t &count) noexcept {
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    const std::size_t windows = window_count(n, k);
    if (windows > limit / k) return false;
    count = windows * k;
    return true;
}

static_assert([] {
    std::size_t count = 0;
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    return gapped_item_count(4, 2, count) && count == 6 &&   // ACGT, k = 2: 3 windows x 2
           !gapped_item_count(max, std::size_t{1} << 31, count) &&  // would wrap around
           gapped_item_count(max, max, count) && count == max;
}());

// Low eight bits, two's complement: 334 and -178 both give 'N', -1 gives 0xFF.
constexpr char mask_from_int(std::int32_t mask) noexcept {
    return static_cast<char>(static_cast<std::uint32_t>(mask) & 0xFFu);
}

// emit(index, window_start) for every contiguous window of k bytes, in order.
template <class Emit>
void for_each_window(const std::uint8_t *data, std::size_t n, std::size_t k, Emit &&emit) {
    const std::size_t windows = window_count(n, k);
    for (std::size_t i = 0; i < windows; ++i) emit(i, data + i);
}

// emit(index, window_start, masked_position) for every window and every
// position in it, window by window, position by position.
template <class Emit>
void for_each_gapped(const std::uint8_t *data, std::size_t n, std::size_t k, Emit &&emit) {
    const std::size_t windows = window_count(n, k);
    std::size_t index = 0;
    for (std::size_t s = 0; s < windows; ++s)
        for (std::size_t i = 0; i < k; ++i) emit(index++, data + s, i);
}

// One gapped item: the whole window with exactly byte `position` replaced.
inline void masked_copy(char *dst, const std::uint8_t *window, std::size_t k, std::size_t position,
                        char mask) noexcept {
    std::memcpy(dst, window, k);
    dst[position] = mask;
}

}  // namespace tavrin
