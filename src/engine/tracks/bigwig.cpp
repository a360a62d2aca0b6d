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

// Values of every bigWig of the process by (file, kind, offset), most
// recently used first, bounded by their weight in bytes.
enum class Kind : std::uint8_t { node, block, reach };
struct Key {
    std::uint64_t file, offset;
    Kind kind;
    bool operator==(const Key &o) const noexcept { return file == o.file && offset == o.offset && kind == o.kind; }
};
struct KeyHash {
    std::size_t operator()(const Key &k) const noexcept {
        return static_cast<std::size_t>((k.file * 0x9E3779B97F4A7C15u) ^ (k.offset << 1) ^
                                        static_cast<std::uint64_t>(k.kind));
    }
};

template <class Value>
class Lru {
  public:
    // An entry's cost beside its value: its list and hash nodes.
    static constexpr std::size_t ENTRY = 128;

    explicit Lru(std::size_t budget) : budget_(budget) {}

    bool find(const Key &key, Value &out) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto hit = index_.find(key);
        if (hit == index_.end()) return false;
        order_.splice(order_.begin(), order_, hit->second);
        out = hit->second->value;
        return true;
    }

    // Kept, unless stays(the value held there) (a block's first bytes give
    // way to more of it); a value of over a quarter of the budget is not.
    template <class Stays>
    void put(const Key &key, Value value, std::size_t weight, Stays &&stays) {
        weight += ENTRY;
        if (weight > budget_ / 4) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto hit = index_.find(key);
        if (hit != index_.end()) {
            if (stays(hit->second->value)) return;
            weight_ -= hit->second->weight;
            order_.erase(hit->second);
            index_.erase(hit);
        }
        weight_ += weight;
        order_.push_front({key, std::move(value), weight});
        index_[key] = order_.begin();
        while (weight_ > budget_) {
            weight_ -= order_.back().weight;
            index_.erase(order_.back().key);
            order_.pop_back();
        }
    }

    void drop(Kind kind) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = order_.begin(); it != order_.end();) {
            if (it->key.kind != kind) {
                ++it;
                continue;
            }
            weight_ -= it->weight;
            index_.erase(it->key);
            it = order_.erase(it);
        }
    }

  private:
    struct Entry {
        Key key;
        Value value;
        std::size_t weight;
    };
    const std::size_t budget_;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<Key, typename std::list<Entry>::iterator, KeyHash> index_;
    std::size_t weight_ = 0;
};

// Index nodes and inflated blocks.  Never destroyed: files may outlive statics.
Lru<std::shared_ptr<const CachedBytes>> &held_bytes() {
    static auto *cache = new Lru<std::shared_ptr<const CachedBytes>>(std::size_t{32} << 20);
    return *cache;
}
// What blocks read whole once tell later reads: some 16,000 blocks' worth,
// kept apart so that a block's reach outlives its bytes.
Lru<BlockReach> &reaches() {
    static auto *cache = new Lru<BlockReach>(std::size_t{3} << 20);
    return *cache;
}

// The item sizes of a data section: bedGraph (start, end, value),
// variable step (start, value), fixed step (value); 0 for no known type.
std::size_t item_size(std::uint8_t type) noexcept { return type == 1 ? 12 : type == 2 ? 8 : type == 3 ? 4 : 0; }

// The first base of item i of the section whose header is at s: a fixed
// step's from the section's start, the others' as the item holds it.
std::uint32_t item_start(const std::uint8_t *s, std::size_t i) noexcept {
    if (s[20] == 3) return le32(s + 4) + static_cast<std::uint32_t>(i) * le32(s + 12);
    return le32(s + SECTION_HEADER + i * item_size(s[20]));
}

std::atomic<std::uint64_t> next_key{1};

// A section's items held in `size` bytes from its header at s: all of them
// in a whole block (checked when it was inflated), those that fit in a
// block's first bytes.
std::size_t items_held(const std::uint8_t *s, std::size_t size) noexcept {
    const std::size_t item = item_size(s[20]);
    return std::min<std::size_t>(le16(s + 22), (size - SECTION_HEADER) / item);
}

// Whether a block's bytes reach (chromosome id, base end): the read that
// ends there finds every interval it needs in them.  Sections and their
// items are in order.
bool reaches_to(const CachedBytes &held, std::uint32_t id, std::uint32_t end) noexcept {
    if (held.whole) return true;
    const std::uint8_t *p = held.bytes.data();
    for (std::size_t at = 0, size = held.bytes.size(); size - at >= SECTION_HEADER;) {
        const std::uint8_t *s = p + at;
        const std::uint32_t chrom = le32(s);
        const std::size_t count = le16(s + 22), item = item_size(s[20]);
        if (item == 0 || !before(chrom, le32(s + 4), id, end)) return true;  // (a section of no known type is a fault, later)
        const std::size_t n = items_held(s, size - at);
        if (n > 0 && !before(chrom, item_start(s, n - 1), id, end)) return true;
        if (n < count) return false;
        at += SECTION_HEADER + count * item;
        if (at >= size) return false;
    }
    return false;
}

}  // namespace

void drop_cached_blocks() { held_bytes().drop(Kind::block); }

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
    const Key key{key_, offset, Kind::node};
    Bytes hit;
    if (held_bytes().find(key, hit)) return hit;
    std::uint8_t nh[4];
    read(offset, sizeof nh, nh, "its data index");
    const std::size_t item = nh[0] != 0 ? 32 : 24;
    auto out = std::make_shared<CachedBytes>();
    out->bytes.resize(4 + le16(nh + 2) * item);
    std::memcpy(out->bytes.data(), nh, sizeof nh);
    read(offset + 4, out->bytes.size() - 4, out->bytes.data() + 4, "its data index");
    held_bytes().put(key, out, out->bytes.capacity(), [](const Bytes &) { return true; });
    return out;
}

std::vector<BigWigFile::Block> BigWigFile::blocks(std::uint32_t id, std::uint32_t start, std::uint32_t end) const {
    std::vector<Block> out;
    std::unordered_set<std::uint64_t> seen;
    auto walk = [&](auto &&self, std::uint64_t offset, int depth) -> void {
        if (depth > DEEPEST || !seen.insert(offset).second) file_.fault("its data index is corrupt (it loops)");
        const Bytes bytes = node(offset);
        const std::uint8_t *n = bytes->bytes.data();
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

BlockReach BigWigFile::reach_of(const CachedBytes &whole) {
    BlockReach r;
    r.size = whole.bytes.size();
    const std::uint8_t *p = whole.bytes.data();
    std::size_t k = 0;
    std::uint32_t latest = 0;  // the first base of the last interval so far
    for (std::size_t at = 0; at < r.size;) {
        const std::uint8_t *s = p + at;
        const std::uint32_t chrom = le32(s);
        const std::size_t count = le16(s + 22), item = item_size(s[20]), items = at + SECTION_HEADER;
        if (at == 0) r.chrom = chrom;
        r.one_chrom = r.one_chrom && chrom == r.chrom;
        at = items + count * item;
        for (; k < BlockReach::MARKS && (k + 1) * r.size / BlockReach::MARKS < at; ++k) {
            const std::size_t cut = (k + 1) * r.size / BlockReach::MARKS;
            const std::size_t n = cut > items ? (cut - items) / item : 0;
            r.bases[k] = n > 0 ? item_start(s, n - 1) : latest;
        }
        if (count > 0) latest = item_start(s, count - 1);
    }
    for (; k < BlockReach::MARKS; ++k) r.bases[k] = latest;
    return r;
}

std::size_t BigWigFile::room_for(const Block &block, std::uint32_t id, std::uint32_t end) const {
    BlockReach r;
    if (!reaches().find(Key{key_, block.offset, Kind::reach}, r) || !r.one_chrom || r.chrom != id) return uncompressed_;
    // Inflating stops short of its room by less than a match's length.
    constexpr std::size_t LONGEST_MATCH = 258;
    for (std::size_t k = 0; k < BlockReach::MARKS; ++k)
        if (r.bases[k] >= end) {
            const std::size_t room = (k + 1) * r.size / BlockReach::MARKS + LONGEST_MATCH;
            return room < r.size ? room : uncompressed_;
        }
    return uncompressed_;
}

BigWigFile::Bytes BigWigFile::block(const Block &block, std::uint32_t id, std::uint32_t end) const {
    const Key key{key_, block.offset, Kind::block};
    Bytes hit;
    if (held_bytes().find(key, hit) && reaches_to(*hit, id, end)) return hit;
    if (block.size > LARGEST_BLOCK || block.offset > file_.size() || block.size > file_.size() - block.offset)
        file_.fault("its data index is corrupt (a block past the file's end, or of over 64 MiB)");
    const std::string where = "the data block at byte " + std::to_string(block.offset) + " is corrupt (";
    auto out = std::make_shared<CachedBytes>();
    if (uncompressed_ == 0) {
        out->bytes.resize(static_cast<std::size_t>(block.size));
        read(block.offset, out->bytes.size(), out->bytes.data(), "a data block");
    } else {
        thread_local std::vector<std::uint8_t> raw;
        thread_local Inflate inflate;
        raw.resize(static_cast<std::size_t>(block.size));
        read(block.offset, raw.size(), raw.data(), "a data block");
        // A block's first read inflates all of it, so that its Adler-32 is
        // checked; a later one stops where its region does.
        for (std::size_t room = room_for(block, id, end);; room = uncompressed_) {
            out->bytes.resize(room);
            const Inflate::Result got = inflate.zlib(raw.data(), raw.size(), out->bytes.data(), room);
            out->bytes.resize(got.written);  // its room stays: the cache counts it
            out->whole = got.status == Inflate::Status::done;
            if (got.status == Inflate::Status::bad || (got.status == Inflate::Status::out_of_room && room == uncompressed_))
                file_.fault(where + (got.status == Inflate::Status::bad ? "bad zlib data" : "it holds more than its header says") +
                            ")");
            if (out->whole || reaches_to(*out, id, end)) break;
        }
    }
    // Every section whole (but the last of a block's first bytes), so that
    // reads need not check again.
    const std::size_t size = out->bytes.size();
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t *s = out->bytes.data() + at;
        if (size - at < SECTION_HEADER) {
            if (!out->whole) break;
            file_.fault(where + "a section cut short)");
        }
        const std::size_t count = le16(s + 22), item = item_size(s[20]);
        if (item == 0) file_.fault(where + "a section of no known type)");
        if ((size - at - SECTION_HEADER) / item < count) {
            if (!out->whole) break;
            file_.fault(where + "a section of more items than it holds)");
        }
        at += SECTION_HEADER + count * item;
    }
    if (out->whole && uncompressed_ != 0)
        reaches().put(Key{key_, block.offset, Kind::reach}, reach_of(*out), sizeof(BlockReach),
                      [](const BlockReach &) { return true; });
    held_bytes().put(key, out, out->bytes.capacity(),
                     [&](const Bytes &held) { return held->whole || held->bytes.size() >= out->bytes.size(); });
    return out;
}

template <class F>
void BigWigFile::each_span(std::size_t c, std::uint32_t start, std::uint32_t end, F &&f) const {
    const std::uint32_t id = chroms_.at(c).id;
    for (const Block &b : blocks(id, start, end)) {
        const Bytes bytes = block(b, id, end);
        const std::uint8_t *p = bytes->bytes.data();
        for (std::size_t at = 0, size = bytes->bytes.size(); size - at >= SECTION_HEADER;) {
            const std::uint8_t *s = p + at;
            const std::uint32_t chrom = le32(s), first = le32(s + 4), step = le32(s + 12), span = le32(s + 16);
            const std::uint8_t type = s[20];
            const std::size_t count = items_held(s, size - at), item = item_size(type);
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
    // NaN where no interval reaches, each base written once (where the
    // intervals come in order); every base before `filled` is written.
    constexpr float NONE = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t filled = start;
    each_span(c, start, end, [&](const Span &s) {
        const std::uint32_t from = std::max(s.start, start), to = std::min(s.end, end);
        if (from > filled) std::fill(out + (filled - start), out + (from - start), NONE);
        std::fill(out + (from - start), out + (to - start), s.value);
        filled = std::max(filled, to);
    });
    std::fill(out + (filled - start), out + (end - start), NONE);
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
