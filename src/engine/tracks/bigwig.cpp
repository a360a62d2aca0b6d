#include "engine/tracks/bigwig.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/deflate.hpp"

namespace tavrin::engine::tracks {
namespace {

constexpr std::uint32_t MAGIC = 0x888FFC26, CHROM_TREE_MAGIC = 0x78CA8C91, INDEX_MAGIC = 0x2468ACE0;
constexpr std::size_t HEADER = 64, CHROM_TREE_HEADER = 32, INDEX_HEADER = 48, SECTION_HEADER = 24;
constexpr int DEEPEST = 64;  // levels of a tree, at most
constexpr std::uint32_t LARGEST_BLOCK = 64 << 20;  // inflated: writers use some 32 KiB

std::uint16_t le16(const std::uint8_t *p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t *p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t *p) noexcept {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}
float lef32(const std::uint8_t *p) noexcept {
    const std::uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// (chromosome, base) pairs in order.
bool before(std::uint32_t chrom_a, std::uint32_t base_a, std::uint32_t chrom_b, std::uint32_t base_b) noexcept {
    return chrom_a < chrom_b || (chrom_a == chrom_b && base_a < base_b);
}

// Index nodes and inflated blocks of every bigWig of the process, most
// recently used first, bounded by their bytes.
class ByteCache {
  public:
    static constexpr std::size_t BYTES = std::size_t{32} << 20;
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    enum class Kind : std::uint8_t { node, block };

    static ByteCache &instance() {
        static ByteCache *cache = new ByteCache;  // never destroyed: files may outlive statics
        return *cache;
    }

    Bytes find(std::uint64_t file, Kind kind, std::uint64_t offset) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto hit = index_.find(Key{file, offset, kind});
        if (hit == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, hit->second);
        return hit->second->second;
    }

    void put(std::uint64_t file, Kind kind, std::uint64_t offset, Bytes bytes) {
        const std::size_t size = bytes->capacity();
        if (size > BYTES / 4) return;  // a huge block is not kept
        const std::lock_guard<std::mutex> lock(mutex_);
        const Key key{file, offset, kind};
        if (index_.count(key) != 0) return;
        bytes_ += size;
        order_.emplace_front(key, std::move(bytes));
        index_[key] = order_.begin();
        while (bytes_ > BYTES) {
            bytes_ -= order_.back().second->capacity();
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

  private:
    struct Key {
        std::uint64_t file, offset;
        Kind kind;
        bool operator==(const Key &o) const noexcept { return file == o.file && offset == o.offset && kind == o.kind; }
    };
    struct Hash {
        std::size_t operator()(const Key &k) const noexcept {
            return static_cast<std::size_t>((k.file * 0x9E3779B97F4A7C15u) ^ (k.offset << 1) ^
                                            static_cast<std::uint64_t>(k.kind));
        }
    };
    using Entry = std::pair<Key, Bytes>;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<Key, std::list<Entry>::iterator, Hash> index_;
    std::size_t bytes_ = 0;
};

// The item sizes of a data section: bedGraph (start, end, value),
// variable step (start, value), fixed step (value); 0 for no known type.
std::size_t item_size(std::uint8_t type) noexcept { return type == 1 ? 12 : type == 2 ? 8 : type == 3 ? 4 : 0; }

std::atomic<std::uint64_t> next_key{1};

}  // namespace

BigWigFile::BigWigFile(const std::string &path) : file_(path), key_(next_key++) {
    std::uint8_t h[HEADER];
    if (file_.read_at(0, sizeof h, h) != sizeof h || le32(h) != MAGIC) {
        if (file_.size() >= 4 && le32(h) == __builtin_bswap32(MAGIC))
            file_.fault("a bigWig written big-endian, which is not read here");
        file_.fault("not a bigWig (it does not start with the bigWig magic)");
    }
    const std::uint64_t chrom_tree = le64(h + 8), index = le64(h + 24);
    uncompressed_ = le32(h + 52);
    if (uncompressed_ > LARGEST_BLOCK) file_.fault("its header is corrupt (it says blocks inflate to over 64 MiB)");
    read_chrom_tree(chrom_tree);
    std::uint8_t ih[INDEX_HEADER];
    read(index, sizeof ih, ih, "the index of its data");
    if (le32(ih) != INDEX_MAGIC) file_.fault("not a bigWig (its data index is not an R-tree)");
    index_ = index + INDEX_HEADER;
}

void BigWigFile::read(std::uint64_t at, std::size_t n, std::uint8_t *out, const char *what) const {
    if (file_.read_at(at, n, out) != n) file_.fault(std::string("cut short: ") + what + " ends past the file's end");
}

void BigWigFile::read_chrom_tree(std::uint64_t at) {
    std::uint8_t th[CHROM_TREE_HEADER];
    read(at, sizeof th, th, "its chromosome tree");
    if (le32(th) != CHROM_TREE_MAGIC) file_.fault("not a bigWig (its chromosome tree is not a B+ tree)");
    const std::uint32_t key_size = le32(th + 8), value_size = le32(th + 12);
    if (key_size == 0 || key_size > 1024 || value_size != 8) file_.fault("its chromosome tree is corrupt");
    const std::size_t item = key_size + 8;
    std::vector<std::uint8_t> node;
    std::unordered_set<std::uint64_t> seen;  // a node met twice: a corrupt tree, which could loop
    // Depth first, in order: the leaves list the chromosomes sorted by name.
    auto walk = [&](auto &&self, std::uint64_t offset, int depth) -> void {
        if (depth > DEEPEST || !seen.insert(offset).second) file_.fault("its chromosome tree is corrupt (it loops)");
        std::uint8_t nh[4];
        read(offset, sizeof nh, nh, "its chromosome tree");
        const bool leaf = nh[0] != 0;
        const std::size_t count = le16(nh + 2);
        node.resize(count * item);
        read(offset + 4, node.size(), node.data(), "its chromosome tree");
        const std::vector<std::uint8_t> items(node);  // the recursion reuses `node`
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *p = items.data() + i * item;
            if (!leaf) {
                self(self, le64(p + key_size), depth + 1);
                continue;
            }
            std::size_t n = key_size;
            while (n > 0 && p[n - 1] == 0) --n;
            chroms_.push_back({std::string(reinterpret_cast<const char *>(p), n), le32(p + key_size),
                               le32(p + key_size + 4)});
        }
    };
    walk(walk, at + CHROM_TREE_HEADER, 0);
}

BigWigFile::Bytes BigWigFile::node(std::uint64_t offset) const {
    ByteCache &cache = ByteCache::instance();
    if (auto hit = cache.find(key_, ByteCache::Kind::node, offset)) return hit;
    std::uint8_t nh[4];
    read(offset, sizeof nh, nh, "its data index");
    const std::size_t item = nh[0] != 0 ? 32 : 24;
    auto out = std::make_shared<std::vector<std::uint8_t>>(4 + le16(nh + 2) * item);
    std::memcpy(out->data(), nh, sizeof nh);
    read(offset + 4, out->size() - 4, out->data() + 4, "its data index");
    cache.put(key_, ByteCache::Kind::node, offset, out);
    return out;
}

std::vector<BigWigFile::Block> BigWigFile::blocks(std::uint32_t id, std::uint32_t start, std::uint32_t end) const {
    std::vector<Block> out;
    std::unordered_set<std::uint64_t> seen;
    auto walk = [&](auto &&self, std::uint64_t offset, int depth) -> void {
        if (depth > DEEPEST || !seen.insert(offset).second) file_.fault("its data index is corrupt (it loops)");
        const Bytes bytes = node(offset);
        const std::uint8_t *n = bytes->data();
        const bool leaf = n[0] != 0;
        const std::size_t count = le16(n + 2), item = leaf ? 32 : 24;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *p = n + 4 + i * item;
            // The item's range, from (chromosome, base) to (chromosome, base), overlaps the query's.
            if (!before(le32(p), le32(p + 4), id, end) || !before(id, start, le32(p + 8), le32(p + 12))) continue;
            if (leaf) out.push_back({le64(p + 16), le64(p + 24)});
            else self(self, le64(p + 16), depth + 1);
        }
    };
    walk(walk, index_, 0);
    return out;
}

BigWigFile::Bytes BigWigFile::block(const Block &block) const {
    ByteCache &cache = ByteCache::instance();
    if (auto hit = cache.find(key_, ByteCache::Kind::block, block.offset)) return hit;
    if (block.size > LARGEST_BLOCK || block.offset > file_.size() || block.size > file_.size() - block.offset)
        file_.fault("its data index is corrupt (a block past the file's end, or of over 64 MiB)");
    const std::string where = "the data block at byte " + std::to_string(block.offset) + " is corrupt (";
    std::shared_ptr<std::vector<std::uint8_t>> out;
    if (uncompressed_ == 0) {
        out = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(block.size));
        read(block.offset, out->size(), out->data(), "a data block");
    } else {
        thread_local std::vector<std::uint8_t> raw;
        thread_local Inflate inflate;
        raw.resize(static_cast<std::size_t>(block.size));
        read(block.offset, raw.size(), raw.data(), "a data block");
        out = std::make_shared<std::vector<std::uint8_t>>(uncompressed_);
        const Inflate::Result got = inflate.zlib(raw.data(), raw.size(), out->data(), out->size());
        if (got.status != Inflate::Status::done)
            file_.fault(where + (got.status == Inflate::Status::bad ? "bad zlib data" : "it holds more than its header says") +
                        ")");
        out->resize(got.written);  // its room stays: the cache counts it
    }
    // Every section whole, so that reads need not check again.
    const std::size_t size = out->size();
    for (std::size_t at = 0; at < size;) {
        if (size - at < SECTION_HEADER) file_.fault(where + "a section cut short)");
        const std::uint8_t *s = out->data() + at;
        const std::size_t count = le16(s + 22), item = item_size(s[20]);
        if (item == 0 || (size - at - SECTION_HEADER) / item < count)
            file_.fault(where + "a section of " + (item == 0 ? "no known type" : "more items than it holds") + ")");
        at += SECTION_HEADER + count * item;
    }
    cache.put(key_, ByteCache::Kind::block, block.offset, out);
    return out;
}

template <class F>
void BigWigFile::each_span(std::size_t c, std::uint32_t start, std::uint32_t end, F &&f) const {
    const std::uint32_t id = chroms_.at(c).id;
    for (const Block &b : blocks(id, start, end)) {
        const Bytes bytes = block(b);
        const std::uint8_t *p = bytes->data();
        for (std::size_t at = 0, size = bytes->size(); at < size;) {
            const std::uint8_t *s = p + at;
            const std::uint32_t chrom = le32(s), first = le32(s + 4), step = le32(s + 12), span = le32(s + 16);
            const std::uint8_t type = s[20];
            const std::size_t count = le16(s + 22), item = item_size(type);
            const std::uint8_t *q = s + SECTION_HEADER;
            at += SECTION_HEADER + count * item;
            if (chrom != id) continue;
            auto span_at = [&](std::size_t i) {
                const std::uint8_t *r = q + i * item;
                if (type == 1) return Span{chrom, le32(r), le32(r + 4), lef32(r + 8)};
                if (type == 2) return Span{chrom, le32(r), le32(r) + span, lef32(r + 4)};
                const std::uint32_t from = first + static_cast<std::uint32_t>(i) * step;
                return Span{chrom, from, from + span, lef32(r)};
            };
            // A section's intervals are in order and do not overlap: the
            // first that ends past start, by bisection.
            std::size_t lo = 0, hi = count;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (span_at(mid).end > start) hi = mid;
                else lo = mid + 1;
            }
            for (std::size_t i = lo; i < count; ++i) {
                const Span v = span_at(i);
                if (v.start >= end) break;
                if (v.end > v.start && v.end > start) f(v);
            }
        }
    }
}

void BigWigFile::values(std::size_t c, std::uint32_t start, std::uint32_t end, float *out) const {
    std::fill(out, out + (end - start), std::numeric_limits<float>::quiet_NaN());
    each_span(c, start, end, [&](const Span &s) {
        std::fill(out + (std::max(s.start, start) - start), out + (std::min(s.end, end) - start), s.value);
    });
}

void BigWigFile::stats(std::size_t c, std::uint32_t start, std::uint32_t end, std::size_t bins, Stat stat,
                       float *out) const {
    // pyBigWig's edges: each bin ends at start + (end - start) * (i + 1) / bins, in doubles, cut to an integer.
    std::vector<std::uint32_t> edges(bins + 1, start);
    for (std::size_t i = 0; i < bins; ++i)
        edges[i + 1] = static_cast<std::uint32_t>(start + static_cast<double>(end - start) * static_cast<double>(i + 1) /
                                                              static_cast<double>(static_cast<int>(bins)));
    stats_over(c, edges, stat, out);
}

void BigWigFile::binned(std::size_t c, std::uint32_t start, std::uint32_t end, std::uint32_t bin_size, Stat stat,
                        bool reversed, float *out) const {
    const std::size_t bins = (end - start) / bin_size;
    std::vector<std::uint32_t> edges(bins + 1);
    for (std::size_t i = 0; i <= bins; ++i) edges[i] = start + static_cast<std::uint32_t>(i) * bin_size;
    stats_over(c, edges, stat, out);
    if (reversed) std::reverse(out, out + bins);
}

void BigWigFile::stats_over(std::size_t c, const std::vector<std::uint32_t> &edges, Stat stat, float *out) const {
    // Each bin's statistic from the intervals that overlap it, clipped to
    // it, in the file's order, in the arithmetic pyBigWig does it in (so
    // that the float32 results are the same): sums of doubles, a sample
    // deviation about the mean in a second pass, and a sum of float
    // products.
    const std::size_t bins = edges.size() - 1;
    struct Acc {
        double sum = 0, squares = 0, low = 0, high = 0;
        std::uint32_t bases = 0;
        bool any = false;
    };
    std::vector<Acc> acc(bins);
    std::vector<Span> seen;
    const std::uint32_t first = edges.front(), last = edges.back();
    each_span(c, first, last, [&](const Span &s) { seen.push_back(s); });
    // The bins a span overlaps: start < the bin's end and end > its start.
    // An empty bin [x, x) is overlapped by a span with x strictly inside it,
    // with no bases (pyBigWig gives it that span's min and max, a sum of 0).
    auto bins_of = [&](const Span &s, auto &&f) {
        std::size_t i = static_cast<std::size_t>(std::upper_bound(edges.begin() + 1, edges.end(), s.start) -
                                                 (edges.begin() + 1));
        for (; i < bins && edges[i] < s.end; ++i)
            f(i, std::min(s.end, edges[i + 1]) - std::max(s.start, edges[i]));
    };
    for (const Span &s : seen)
        bins_of(s, [&](std::size_t i, std::uint32_t length) {
            Acc &a = acc[i];
            const double v = s.value;
            a.low = a.any ? std::min(a.low, v) : v;
            a.high = a.any ? std::max(a.high, v) : v;
            a.any = true;
            a.bases += length;
            a.sum += stat == Stat::sum ? static_cast<double>(static_cast<float>(length) * s.value)
                                       : static_cast<double>(length) * v;
        });
    if (stat == Stat::std)
        for (const Span &s : seen)
            bins_of(s, [&](std::size_t i, std::uint32_t length) {
                Acc &a = acc[i];
                const double mean = a.sum / a.bases;
                a.squares += static_cast<double>(length) * std::pow(static_cast<double>(s.value) - mean, 2.0);
            });
    for (std::size_t i = 0; i < bins; ++i) {
        const Acc &a = acc[i];
        double r = std::numeric_limits<double>::quiet_NaN();
        if (a.any) switch (stat) {
            case Stat::mean:
                r = a.sum / a.bases;
                break;
            case Stat::sum:
                r = a.sum;
                break;
            case Stat::min:
                r = a.low;
                break;
            case Stat::max:
                r = a.high;
                break;
            case Stat::coverage:
                r = static_cast<double>(a.bases) / (edges[i + 1] - edges[i]);
                break;
            case Stat::std:
                r = a.bases >= 2 ? std::sqrt(a.squares / (a.bases - 1)) : std::sqrt(a.squares);
                break;
            }
        out[i] = static_cast<float>(r);
    }
}

}  // namespace tavrin::engine::tracks
