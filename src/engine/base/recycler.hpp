// Buffers handed back when their holder is done with them, for the next
// block: memory that is reused is not faulted in and zeroed again, which
// otherwise costs as much as the work on the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::engine {

template <class Buffer>
class Recycler {
  public:
    // kept: how many spare buffers to keep, about as many as are in flight;
    // kept_bytes: how much memory they may hold between them (a buffer that
    // would pass it is freed), so that a run of blocks with many small rows,
    // whose buffers are many, does not keep a row group's worth of them.
    explicit Recycler(std::size_t kept = 6, std::size_t kept_bytes = SIZE_MAX)
        : kept_(kept), kept_bytes_(kept_bytes) {}

    Buffer get() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= b.capacity();
        return b;
    }
    // The spare with the most memory, or the least: where a job's buffers
    // differ much in size (IDs and names), each kind takes its own, and the
    // large ones are not spent on small work while fresh ones are faulted in.
    Buffer get_sized(bool largest) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffer{};
        auto best = spare_.begin();
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (largest ? it->capacity() > best->capacity() : it->capacity() < best->capacity()) best = it;
        std::iter_swap(best, spare_.end() - 1);
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= b.capacity();
        return b;
    }
    void put(Buffer &&b) noexcept {
        b.clear();
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (spare_.size() < kept_ && b.capacity() <= kept_bytes_ - spare_bytes_) {
                spare_bytes_ += b.capacity();
                spare_.push_back(std::move(b));
            }
        } catch (...) {  // a buffer not kept is only freed
        }
    }

  private:
    std::size_t kept_, kept_bytes_, spare_bytes_ = 0;
    std::mutex mutex_;
    std::vector<Buffer> spare_;
};

// A buffer that goes back to its recycler when Python lets go of its holder.
template <class Buffer>
struct Recycled {
    Buffer buffer;
    std::shared_ptr<Recycler<Buffer>> home;

    Recycled(Buffer b, std::shared_ptr<Recycler<Buffer>> h) : buffer(std::move(b)), home(std::move(h)) {}
    Recycled(Recycled &&) noexcept = default;
    Recycled &operator=(Recycled &&) = delete;
    ~Recycled() {
        if (home) home->put(std::move(buffer));
    }
};

}  // namespace tavrin::engine
