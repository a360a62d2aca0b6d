#include "engine/base/arrays.hpp"

#include <pthread.h>
#include <sys/mman.h>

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

// The kept maps of byte buffers, apart from the arrays: up to 32 MiB, a
// few blocks' buffers, whatever the threads.
constexpr std::size_t KEPT_MAPS = std::size_t{32} << 20;

struct Map {
    char *p;
    std::size_t capacity;
};

struct KeptMaps {
    std::mutex mutex;
    std::vector<Map> maps;
    std::size_t bytes = 0;
};

KeptMaps &kept_maps() {
    static KeptMaps *k = [] {
        auto *made = new KeptMaps;
        pthread_atfork([] { kept_maps().mutex.lock(); }, [] { kept_maps().mutex.unlock(); },
                       [] { kept_maps().mutex.unlock(); });
        return made;
    }();
    return *k;
}

}  // namespace

char *map_memory(std::size_t bytes, std::size_t &capacity) {
    constexpr std::size_t PAGE = 4096;
    const std::size_t wanted = (bytes + PAGE - 1) / PAGE * PAGE;
    {
        KeptMaps &k = kept_maps();
        const std::lock_guard<std::mutex> lock(k.mutex);
        std::size_t best = k.maps.size();
        for (std::size_t i = 0; i < k.maps.size(); ++i) {
            const std::size_t c = k.maps[i].capacity;
            if (c >= wanted && c / 2 <= wanted && (best == k.maps.size() || c < k.maps[best].capacity)) best = i;
        }
        if (best < k.maps.size()) {
            const Map m = k.maps[best];
            k.maps[best] = k.maps.back();
            k.maps.pop_back();
            k.bytes -= m.capacity;
            capacity = m.capacity;
            return m.p;
        }
    }
    void *p = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    capacity = wanted;
    return static_cast<char *>(p);
}

void unmap_memory(char *p, std::size_t capacity) noexcept {
    if (p == nullptr) return;
    KeptMaps &k = kept_maps();
    try {
        const std::lock_guard<std::mutex> lock(k.mutex);
        while (!k.maps.empty() && k.bytes + capacity > KEPT_MAPS) {
            k.bytes -= k.maps.front().capacity;
            munmap(k.maps.front().p, k.maps.front().capacity);
            k.maps.erase(k.maps.begin());
        }
        if (k.bytes + capacity <= KEPT_MAPS) {
            k.maps.push_back({p, capacity});
            k.bytes += capacity;
            return;
        }
    } catch (...) {  // not kept: unmapped
    }
    munmap(p, capacity);
}

std::pair<std::size_t, std::size_t> kept_bytes() noexcept {
    std::size_t arrays = 0, maps = 0;
    {
        const std::lock_guard<std::mutex> lock(kept().mutex);
        arrays = kept().bytes;
    }
    {
        const std::lock_guard<std::mutex> lock(kept_maps().mutex);
        maps = kept_maps().bytes;
    }
    return {arrays, maps};
}

std::pair<std::size_t, std::size_t> kept_bounds() noexcept { return {KEPT_BYTES, KEPT_MAPS}; }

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
