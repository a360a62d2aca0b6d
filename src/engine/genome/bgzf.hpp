// BGZF, as bgzip writes it: gzip members of at most 64 KiB of data each,
// every member saying its own compressed size in an extra field, so that a
// reader can start at any member.  Here are the members (inflating is
// libdeflate's), the block index samtools keeps beside such a file (.gzi),
// one pass over a whole file, and reads at any data offset through a
// bounded cache of inflated blocks that many threads share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/byte_sink.hpp"
#include "engine/base/deflate.hpp"
#include "engine/base/file.hpp"

namespace tavrin::engine::bgzf {

// Header bytes a reader needs to tell a member's size; the longest member.
inline constexpr std::size_t HEADER = 18;
inline constexpr std::size_t MAX_BLOCK = 65536;

// Bad compressed input: its message says what is wrong, without the file's name.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Kind { plain, gzip, bgzf };
// What the first bytes of a file are: gzip that is not BGZF is its own kind,
// since it cannot be read at random.
Kind kind_of(const std::uint8_t *head, std::size_t size) noexcept;

// The size of the member at p (header to trailer), from its header; Fault
// when the bytes there start no BGZF member.
std::size_t block_size(const std::uint8_t *p, std::size_t available);
// The data size the member's trailer gives.
std::uint32_t data_size(const std::uint8_t *block, std::size_t size) noexcept;

// The member's data into out (room for data_size), its length and CRC
// checked: Fault when they do not hold.  One Inflater per thread.
class Inflater {
  public:
    std::size_t inflate(const std::uint8_t *block, std::size_t size, std::uint8_t *out);
    // At least the member's first `want` bytes into out (room for
    // data_size), stopping soon after them; the CRC is not checked unless
    // the whole member is inflated.  The number of bytes given.
    std::size_t inflate_prefix(const std::uint8_t *block, std::size_t size, std::uint8_t *out, std::size_t want);

  private:
    Inflate inflate_;
};

// The whole members at the start of a stretch of a BGZF stream, inflated
// on up to `threads` threads, appended to out in order: a stream cut into
// independent members inflates on every core, where plain gzip must be
// inflated in one pass.  Stops before a member cut short (its bytes come
// again with the next stretch), before a gzip member that is not BGZF
// (`other`: the rest is plain gzip), or at the first member that does not
// inflate (`fault`, at `fault_at` bytes into the stretch; the members
// before it are in out).
struct Members {
    std::size_t consumed = 0;  // bytes of the stretch whose data is in out
    bool other = false;
    std::string fault;
    std::size_t fault_at = 0;
};
Members inflate_members(const std::uint8_t *data, std::size_t size, unsigned threads, ByteSink &out);

// (compressed, data) offsets of a block's start.
using BlockStart = std::pair<std::uint64_t, std::uint64_t>;

// The .gzi bytes, as samtools writes them: every block with data but the
// first; and back, with the first (InputFault naming path when the bytes
// are not such an index).
std::string gzi_bytes(const std::vector<BlockStart> &blocks);
std::vector<BlockStart> parse_gzi(const std::string &bytes, const std::string &path);

// A BGZF file read at any offset of its data.  Its blocks come from one pass
// over the file (scan: every block inflated whole, its CRC checked) or from
// a .gzi (use_blocks: checked against the file first).  InputFault names
// the file and the block at fault.
class BlockReader {
  public:
    // cache_bytes: the most inflated data kept.
    BlockReader(const RandomAccessFile &file, std::size_t cache_bytes);

    // Every block of the file in order, each one's data handed to
    // feed(data, size, data offset) once inflated; the blocks with data are
    // kept for reading.  A file that does not end with bgzip's empty block
    // was cut short.
    template <class Feed>
    void scan(Feed &&feed);
    void use_blocks(std::vector<BlockStart> blocks);

    const std::vector<BlockStart> &blocks() const noexcept { return blocks_; }
    std::uint64_t data_size() const noexcept { return data_size_; }
    // Data bytes [from, from + n) into out (from + n within data_size()).
    void read(std::uint64_t from, std::size_t n, std::uint8_t *out);

  private:
    // A block's data inflated, from its start (not always to its end).
    struct Inflated {
        std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[MAX_BLOCK]};  // left uninitialised
        std::size_t size = 0;
    };
    using FeedFn = void (*)(void *, const std::uint8_t *, std::size_t, std::uint64_t);
    void scan_blocks(FeedFn feed, void *context);
    // Block b's data from its start, at least `need` bytes of it.
    std::shared_ptr<const Inflated> block(std::size_t b, std::size_t need);
    // The data size of block b whole.
    std::uint64_t whole(std::size_t b) const noexcept;
    // The size of the block the index says starts at byte `at`, its bytes at p.
    std::size_t indexed_block_size(const std::uint8_t *p, std::size_t available, std::uint64_t at) const;

    const RandomAccessFile &file_;
    std::vector<BlockStart> blocks_;  // every block with data, from (0, 0)
    std::uint64_t data_size_ = 0;

    // Inflated blocks, most recently used first.
    using Cached = std::pair<std::size_t, std::shared_ptr<const Inflated>>;
    std::mutex cache_lock_;
    std::list<Cached> cache_;
    std::unordered_map<std::size_t, std::list<Cached>::iterator> cached_;
    std::size_t cache_blocks_;
    // Blocks whose whole data has passed its CRC once: later reads of them
    // inflate only as far as they need.
    std::vector<std::uint8_t> verified_;
};

template <class Feed>
void BlockReader::scan(Feed &&feed) {
    scan_blocks([](void *f, const std::uint8_t *data, std::size_t n,
                   std::uint64_t at) { (*static_cast<std::remove_reference_t<Feed> *>(f))(data, n, at); },
                &feed);
}

}  // namespace tavrin::engine::bgzf
