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

namespace tavrin::engine {

class ByteSink {
  public:
    ByteSink() = default;
    explicit ByteSink(std::size_t capacity) { grow_to(capacity); }
    ByteSink(ByteSink &&other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteSink &operator=(ByteSink &&other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Room for at least n more bytes at tail().
    char *room(std::size_t n) {
        if (capacity_ - size_ < n) grow_to(size_ + n);
        return tail();
    }
    char *tail() noexcept { return data_.get() + size_; }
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

    const char *data() const noexcept { return data_.get(); }
    char *data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

  private:
    struct Free {
        void operator()(char *p) const noexcept { std::free(p); }
    };

    void grow_to(std::size_t wanted) {
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < wanted) capacity = capacity > SIZE_MAX / 2 ? wanted : capacity * 2;
        char *p = static_cast<char *>(std::realloc(data_.get(), capacity));
        if (p == nullptr) throw std::bad_alloc();
        (void)data_.release();
        data_.reset(p);
        capacity_ = capacity;
    }

    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace tavrin::engine
