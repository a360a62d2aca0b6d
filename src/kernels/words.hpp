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

}  // namespace tavrin
