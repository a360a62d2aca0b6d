// Eight bytes at a time in plain C++: unaligned little-endian loads and stores,
// so that the portable loops give the same bytes on either byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrin {

inline std::uint64_t load_le64(const void *p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

inline void store_le64(void *p, std::uint64_t w) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    std::memcpy(p, &w, sizeof w);
}

// Byte-lane tests on a word, exact for every byte value: the low seven bits
// are added to, which never carries into the next lane, and the byte's own
// top bit is ORed back in.  Each gives a word whose lane has its top bit set
// where the test holds.
inline constexpr std::uint64_t LANE_ONES = 0x0101010101010101u;
inline constexpr std::uint64_t LANE_TOPS = 0x8080808080808080u;
inline constexpr std::uint64_t LANE_LOW7 = ~LANE_TOPS;

// Lanes whose byte is not zero.
constexpr std::uint64_t nonzero_lanes(std::uint64_t w) noexcept { return ((w & LANE_LOW7) + LANE_LOW7) | w; }

// Lanes whose byte is `least` or more (1 <= least <= 0x80).
constexpr std::uint64_t lanes_at_least(std::uint64_t w, unsigned least) noexcept {
    return ((w & LANE_LOW7) + (0x80u - least) * LANE_ONES) | w;
}

// The number of the lowest lane whose top bit is set (lanes != 0, only top
// bits set): lane 0 is the word's first byte, as load_le64 reads it.
inline unsigned lowest_lane(std::uint64_t lanes) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(lanes)) / 8;
#else
    unsigned lane = 0;
    while ((lanes & 0x80) == 0) {
        lanes >>= 8;
        ++lane;
    }
    return lane;
#endif
}

}  // namespace tavrin
