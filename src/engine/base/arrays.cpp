#include "engine/base/arrays.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tavrin::engine {

namespace {

// Each array starts with its capacity, a header of the alignment's size.
constexpr std::size_t HEADER = 64;
// Kept: arrays of a megabyte or more (the heap serves smaller ones well),
// up to 32 MiB of them: a batch's arrays and its collated copy.
constexpr std::size_t LEAST_KEPT = std::size_t{1} << 20;
constexpr std::size_t KEPT_BYTES = std::size_t{32} << 20;
// The kept maps of byte buffers, apart from the arrays: up to 32 MiB, a
// few blocks' buffers, whatever the threads.
constexpr std::size_t KEPT_MAPS = std::size_t{32} << 20;

struct Block {
    char *p;
    std::size_t capacity;
};

// Blocks let go, kept for the next of about their size up to `bound`
// bytes, the oldest given back (by `release`) to make room: the next batch
// is most like the last.
class Kept {
  public:
    Kept(std::size_t bound, void (*release)(Block) noexcept) : bound_(bound), release_(release) {}

    // A kept block of at least `wanted` bytes and no more than twice that, or {nullptr, 0}.
    Block take(std::size_t wanted) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = blocks_.size();
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            const std::size_t c = blocks_[i].capacity;
            if (c >= wanted && c / 2 <= wanted && (best == blocks_.size() || c < blocks_[best].capacity)) best = i;
        }
        if (best == blocks_.size()) return {nullptr, 0};
        const Block b = blocks_[best];
        blocks_[best] = blocks_.back();
        blocks_.pop_back();
        bytes_ -= b.capacity;
        return b;
    }

    // Kept, or given back.
    void give(Block b) noexcept {
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            while (!blocks_.empty() && bytes_ + b.capacity > bound_) {
                bytes_ -= blocks_.front().capacity;
                release_(blocks_.front());
                blocks_.erase(blocks_.begin());
            }
            if (bytes_ + b.capacity <= bound_) {
                blocks_.push_back(b);
                bytes_ += b.capacity;
                return;
            }
        } catch (...) {  // not kept: given back
        }
        release_(b);
    }

    std::size_t bytes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // A child forked while another thread holds the lock starts with it free.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t bytes_ = 0;
    const std::size_t bound_;
    void (*const release_)(Block) noexcept;
};

// Never destroyed: arrays may be let go as the process ends.
template <Kept &(*Which)()>
Kept *made(std::size_t bound, void (*release)(Block) noexcept) {
    auto *k = new Kept(bound, release);
    pthread_atfork([] { Which().lock(); }, [] { Which().unlock(); }, [] { Which().unlock(); });
    return k;
}

Kept &kept_arrays() {
    static Kept *k = made<kept_arrays>(KEPT_BYTES, [](Block b) noexcept { std::free(b.p); });
    return *k;
}

Kept &kept_maps() {
    static Kept *k = made<kept_maps>(KEPT_MAPS, [](Block b) noexcept { munmap(b.p, b.capacity); });
    return *k;
}

std::size_t capacity_of(const char *block) noexcept { return *reinterpret_cast<const std::size_t *>(block); }

}  // namespace

char *map_memory(std::size_t bytes, std::size_t &capacity) {
    constexpr std::size_t PAGE = 4096;
    const std::size_t wanted = (bytes + PAGE - 1) / PAGE * PAGE;
    Block b = kept_maps().take(wanted);
    if (b.p == nullptr) {
        void *p = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        b = {static_cast<char *>(p), wanted};
    }
    capacity = b.capacity;
    return b.p;
}

void unmap_memory(char *p, std::size_t capacity) noexcept {
    if (p != nullptr) kept_maps().give({p, capacity});
}

std::pair<std::size_t, std::size_t> kept_bytes() noexcept { return {kept_arrays().bytes(), kept_maps().bytes()}; }

std::pair<std::size_t, std::size_t> kept_bounds() noexcept { return {KEPT_BYTES, KEPT_MAPS}; }

void *array_memory(std::size_t bytes) {
    if (bytes >= LEAST_KEPT)
        if (const Block b = kept_arrays().take(bytes); b.p != nullptr) return b.p + HEADER;
    void *block = std::aligned_alloc(HEADER, (HEADER + bytes + HEADER - 1) / HEADER * HEADER);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t *>(block) = bytes;
    return static_cast<char *>(block) + HEADER;
}

void free_array_memory(void *p) noexcept {
    if (p == nullptr) return;
    char *block = static_cast<char *>(p) - HEADER;
    const std::size_t capacity = capacity_of(block);
    if (capacity >= LEAST_KEPT) kept_arrays().give({block, capacity});
    else std::free(block);
}

}  // namespace tavrin::engine
