#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

// True when no byte has its top bit set.  ASCII bytes are valid UTF-8 in any
// slice, which lets text results skip decoding.
inline bool is_ascii(const std::uint8_t *data, std::size_t n) noexcept {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= data[i];
    return acc < 0x80;
}

}  // namespace tavrin
