#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrin {

// True when no byte has its top bit set.  ASCII bytes are valid UTF-8 in any
// slice, which lets text results skip decoding.  Eight bytes a step: two
// unaligned words ORed, their top bits tested once.
inline bool is_ascii(const std::uint8_t *data, std::size_t n) noexcept {
    constexpr std::uint64_t TOP_BITS = 0x8080808080808080u;
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        acc |= a | b;
    }
    std::uint8_t rest = 0;
    for (; i < n; ++i) rest |= data[i];
    return (acc & TOP_BITS) == 0 && rest < 0x80;
}

}  // namespace tavrin
