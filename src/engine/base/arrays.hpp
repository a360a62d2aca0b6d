// The arrays a batch is made of, handed out to Python: memory of a
// megabyte or more is kept when let go, for the next batch of about its
// size.  A batch of a few megabytes otherwise costs more in fresh pages
// (each faulted in and zeroed by the kernel) than in its own work: a
// padded batch of 256 windows of 6,000 spent two thirds of its time there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavrin::engine {

// Memory of at least `bytes`, 64-byte aligned, from the kept arrays where
// one fits (no more than twice the size asked for), else fresh.
void *array_memory(std::size_t bytes);
// Back to the kept arrays, up to their bound, or freed.
void free_array_memory(void *p) noexcept;

// Pages of their own for a large byte buffer (Linux; ByteSink's): at
// least `bytes`, `capacity` set to what was mapped, from the kept maps where
// one fits (no more than twice the size asked for); and back to them, up
// to their bound, or to the system.  A freed buffer comes back faulted in,
// and is never left in the heap arena of the thread that freed it.
char *map_memory(std::size_t bytes, std::size_t &capacity);
void unmap_memory(char *p, std::size_t capacity) noexcept;

// Bytes kept now: (arrays, maps), each within its bound.
std::pair<std::size_t, std::size_t> kept_bytes() noexcept;
// The bounds themselves.
std::pair<std::size_t, std::size_t> kept_bounds() noexcept;

struct ArrayFree {
    void operator()(void *p) const noexcept { free_array_memory(p); }
};

// An array of n plain numbers (at least one), not filled: every element is written by its maker.
template <class T>
using Array = std::unique_ptr<T[], ArrayFree>;

template <class T>
Array<T> array_of(std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    return Array<T>(static_cast<T *>(array_memory(std::max<std::size_t>(n, 1) * sizeof(T))));
}

}  // namespace tavrin::engine
