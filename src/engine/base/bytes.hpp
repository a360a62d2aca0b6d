// A view of bytes the engine reads and does not own: a block, a record's
// lines, a sequence held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::engine {

struct Bytes {
    const std::uint8_t *data;
    std::size_t size;
};

}  // namespace tavrin::engine
