// A byte buffer that grows by doubling and is written in place: a writer asks
// for room, writes into it (a job, a read from a file) and then says how much
// it wrote.  Unlike a std::string it never fills the room it hands out with
// zeros first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/base/arrays.hpp"

namespace tavrin::engine {

class ByteSink {
  public:
    ByteSink() = default;
    explicit ByteSink(std::size_t capacity) { grow_to(capacity); }
    ByteSink(ByteSink &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteSink &operator=(ByteSink &&other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;
    ~ByteSink() { release(); }

    // Room for at least n more bytes at tail().
    char *room(std::size_t n) {
        if (capacity_ - size_ < n) grow_to(size_ + n);
        return tail();
    }
    char *tail() noexcept { return data_ + size_; }
    void advance(std::size_t n) noexcept { size_ += n; }

    void put(char c) { *room(1) = c, ++size_; }
    void put(const void *data, std::size_t n) {
        if (n == 0) return;
        std::memcpy(room(n), data, n);
        size_ += n;
    }

    // Empty again, keeping its memory.
    void clear() noexcept { size_ = 0; }
    // The first n bytes kept (n <= size()).
    void truncate(std::size_t n) noexcept { size_ = n; }

    const char *data() const noexcept { return data_; }
    char *data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

  private:
    // Buffers of two megabytes or more have pages of their own, kept for
    // reuse up to a bound for the whole process (arrays.hpp): from the heap
    // they stayed in the arena of the thread that freed them, so that a
    // job's memory grew with its threads (a genome's windows on 15 threads:
    // 200 MiB, 95 in one arena).  From one megabyte on, the maps' churn
    // made one thread a fifth slower.  Under AddressSanitizer they come from
    // the heap, where it guards them.
    static constexpr std::size_t MAPPED = std::size_t{2} << 20;
    static bool mapped(std::size_t capacity) noexcept {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
        return capacity >= MAPPED;
#else
        (void)capacity;
        return false;
#endif
    }

    void grow_to(std::size_t wanted);
    void release() noexcept;

    char *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

inline void ByteSink::grow_to(std::size_t wanted) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < wanted) capacity = capacity > SIZE_MAX / 2 ? wanted : capacity * 2;
    char *p = nullptr;
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    if (mapped(capacity)) {
        if (mapped(capacity_)) {
            constexpr std::size_t PAGE = 4096;
            capacity = (capacity + PAGE - 1) / PAGE * PAGE;
            void *q = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
            if (q == MAP_FAILED) throw std::bad_alloc();
            p = static_cast<char *>(q);
        } else {
            p = map_memory(capacity, capacity);
            if (size_ > 0) std::memcpy(p, data_, size_);
            std::free(data_);
        }
        data_ = p;
        capacity_ = capacity;
        return;
    }
#endif
    p = static_cast<char *>(std::realloc(data_, capacity));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    capacity_ = capacity;
}

inline void ByteSink::release() noexcept {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    if (mapped(capacity_)) {
        unmap_memory(data_, capacity_);
        data_ = nullptr;
        return;
    }
#endif
    std::free(data_);
    data_ = nullptr;
}

}  // namespace tavrin::engine
