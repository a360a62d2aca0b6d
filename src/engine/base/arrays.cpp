#include "engine/base/arrays.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tavrin::engine {

namespace {

// Each block starts with its capacity, a header of the alignment's size.
constexpr std::size_t HEADER = 64;
// Kept: arrays of a megabyte or more (the heap serves smaller ones well),
// up to 32 MiB of them: a batch's arrays and its collated copy.
constexpr std::size_t LEAST_KEPT = std::size_t{1} << 20;
constexpr std::size_t KEPT_BYTES = std::size_t{32} << 20;

struct Kept {
    std::mutex mutex;
    std::vector<char *> blocks;  // each at its header
    std::size_t bytes = 0;
};

Kept &kept() {
    // Never destroyed: arrays may be let go as the process ends.
    static Kept *k = [] {
        auto *made = new Kept;
        // A child forked while another thread holds the lock starts with it free.
        pthread_atfork([] { kept().mutex.lock(); }, [] { kept().mutex.unlock(); }, [] { kept().mutex.unlock(); });
        return made;
    }();
    return *k;
}

std::size_t capacity_of(const char *block) noexcept { return *reinterpret_cast<const std::size_t *>(block); }

}  // namespace

void *array_memory(std::size_t bytes) {
    if (bytes >= LEAST_KEPT) {
        Kept &k = kept();
        const std::lock_guard<std::mutex> lock(k.mutex);
        std::size_t best = k.blocks.size();
        for (std::size_t i = 0; i < k.blocks.size(); ++i) {
            const std::size_t c = capacity_of(k.blocks[i]);
            if (c >= bytes && c / 2 <= bytes && (best == k.blocks.size() || c < capacity_of(k.blocks[best]))) best = i;
        }
        if (best < k.blocks.size()) {
            char *block = k.blocks[best];
            k.blocks[best] = k.blocks.back();
            k.blocks.pop_back();
            k.bytes -= capacity_of(block);
            return block + HEADER;
        }
    }
    void *block = std::aligned_alloc(HEADER, (HEADER + bytes + HEADER - 1) / HEADER * HEADER);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t *>(block) = bytes;
    return static_cast<char *>(block) + HEADER;
}

void free_array_memory(void *p) noexcept {
    if (p == nullptr) return;
    char *block = static_cast<char *>(p) - HEADER;
    const std::size_t capacity = capacity_of(block);
    if (capacity >= LEAST_KEPT) {
        Kept &k = kept();
        try {
            const std::lock_guard<std::mutex> lock(k.mutex);
            // The oldest go first, to make room: the next batch is most like the last.
            while (!k.blocks.empty() && k.bytes + capacity > KEPT_BYTES) {
                k.bytes -= capacity_of(k.blocks.front());
                std::free(k.blocks.front());
                k.blocks.erase(k.blocks.begin());
            }
            if (k.bytes + capacity <= KEPT_BYTES) {
                k.blocks.push_back(block);
                k.bytes += capacity;
                return;
            }
        } catch (...) {  // not kept: freed
        }
    }
    std::free(block);
}

}  // namespace tavrin::engine
