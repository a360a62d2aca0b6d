// A bigWig file (UCSC's indexed, compressed signal track) read at random: its
// header, its chromosome tree, the R-tree over its data blocks, and the
// blocks' intervals (bedGraph, variable-step and fixed-step sections).  Index
// nodes and inflated blocks are kept in a bounded cache that every bigWig of
// the process shares, as the file has them: a block's sections are checked
// once, when inflated, and a read finds its first interval in a section by
// bisection.  A block's first read inflates all of it and checks its
// Adler-32; later reads of it, once the cache has let it go, inflate only as
// far as they need.  Values and statistics come from the full-resolution
// data, as pyBigWig's values() and stats(exact=True) give them.  Plain C++:
// no Python in here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/file.hpp"
#include "engine/base/names.hpp"

namespace tavrin::engine::tracks {

enum class Stat { mean, sum, min, max, coverage, std };
inline constexpr NameTable<Stat> STATS[] = {{"mean", Stat::mean}, {"sum", Stat::sum},
                                            {"min", Stat::min},   {"max", Stat::max},
                                            {"coverage", Stat::coverage}, {"std", Stat::std}};
inline Stat stat_named(const std::string &name) { return named(STATS, name, "statistic"); }

// Forgets the cached blocks of every bigWig (what was checked stays checked).
void drop_cached_blocks();

// Bytes of a bigWig as the cache holds them: an index node, or a data block
// inflated whole or only its first bytes.
struct CachedBytes {
    std::vector<std::uint8_t> bytes;
    bool whole = true;
};

// What a block read whole once (its Adler-32 checked) tells later reads of
// it: where in its inflated bytes its intervals reach.  bases[k] is the
// first base of the last interval held in its first (k + 1) sixteenths,
// where the block is all of one chromosome.
struct BlockReach {
    static constexpr std::size_t MARKS = 16;
    std::size_t size = 0;
    std::uint32_t chrom = 0;
    bool one_chrom = true;
    std::array<std::uint32_t, MARKS> bases{};
};

struct Chrom {
    std::string name;
    std::uint32_t id = 0;  // as the file's data name it
    std::uint32_t length = 0;
};

// An interval of data: [start, end) of chromosome `chrom` holds `value`.
struct Span {
    std::uint32_t chrom, start, end;
    float value;
};

class BigWigFile {
  public:
    // InputFault (naming the file) for what is not a bigWig or is cut short;
    // FileError when it cannot be opened.
    explicit BigWigFile(const std::string &path);

    const std::string &path() const noexcept { return file_.path(); }
    bool is_open() const { return file_.is_open(); }
    // In the order of the file's chromosome tree.
    const std::vector<Chrom> &chroms() const noexcept { return chroms_; }

    // end - start values into out, NaN where the file has no data.
    void values(std::size_t c, std::uint32_t start, std::uint32_t end, float *out) const;
    // `bins` statistics into out, bin i from start + (end - start) * i / bins
    // (pyBigWig's edges); NaN for a bin without data.
    void stats(std::size_t c, std::uint32_t start, std::uint32_t end, std::size_t bins, Stat stat, float *out) const;
    // The same over bins of `bin_size` bases from start (end - start a
    // multiple of it), backwards when reversed.
    void binned(std::size_t c, std::uint32_t start, std::uint32_t end, std::uint32_t bin_size, Stat stat,
                bool reversed, float *out) const;

  private:
    struct Block {
        std::uint64_t offset, size;
    };
    using Bytes = std::shared_ptr<const CachedBytes>;
    // f(span) for each interval of chroms()[c] that overlaps [start, end),
    // in the file's order.
    template <class F>
    void each_span(std::size_t c, std::uint32_t start, std::uint32_t end, F &&f) const;
    // The data blocks whose range overlaps [start, end) of chromosome id, in order.
    std::vector<Block> blocks(std::uint32_t id, std::uint32_t start, std::uint32_t end) const;
    // An R-tree node at offset: its 4-byte header and its items (cached).
    Bytes node(std::uint64_t offset) const;
    // A block inflated at least as far as (chromosome id, base end), its
    // sections checked (cached).
    Bytes block(const Block &block, std::uint32_t id, std::uint32_t end) const;
    static BlockReach reach_of(const CachedBytes &whole);
    // The room to inflate a block into for a read that ends at (id, end):
    // all of it on the block's first read, as far as the read needs later.
    std::size_t room_for(const Block &block, std::uint32_t id, std::uint32_t end) const;
    // Statistics over bins with edges[0 .. bins], in out.
    void stats_over(std::size_t c, const std::vector<std::uint32_t> &edges, Stat stat, float *out) const;
    void read(std::uint64_t at, std::size_t n, std::uint8_t *out, const char *what) const;
    void read_chrom_tree(std::uint64_t at);

    RandomAccessFile file_;
    std::uint64_t key_;  // this file's place in the shared cache
    std::uint64_t index_ = 0;  // the R-tree's root node
    std::uint32_t uncompressed_ = 0;  // the largest block inflated; 0: blocks are not compressed
    std::vector<Chrom> chroms_;
};

}  // namespace tavrin::engine::tracks
