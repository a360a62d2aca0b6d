/*
 * Recognises, inflates and indexes BGZF, a gzip file cut into small members that can be inflated
 * one by one. inflate_members unpacks a stretch of memory on several threads, while BlockReader
 * serves reads at data offsets of a file. A BlockReader needs scan_blocks or use_blocks before
 * read, since both fill the block table, the data size and the verified_ flags; read then finds
 * the blocks and takes their data from block, which caches it. Those tables are set without the
 * lock, so this must be over before threads share the reader.
 */
#include "engine/genome/bgzf.hpp"

#include "engine/base/parallel.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include <cstring>
#include <new>

namespace tavrin::engine::bgzf {
namespace {

// Puts the value together byte by byte, so neither the alignment of p nor the machine's byte order
// matters.
std::uint32_t le16(const std::uint8_t *p) noexcept { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t *p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_gzip(const std::uint8_t *p, std::size_t n) noexcept { return n >= 3 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 8; }

// The BSIZE of a BGZF header (member size - 1), or -1 when p holds none:
// FEXTRA set and a 'BC' subfield of two bytes first in the extra field, as
// bgzip writes it.
long bsize_of(const std::uint8_t *p, std::size_t n) noexcept {
    // The length test must come first: the fields read below reach up to p[17].
    if (n < HEADER || !is_gzip(p, n) || (p[3] & 4) == 0 || le16(p + 10) < 6) return -1;
    if (p[12] != 'B' || p[13] != 'C' || le16(p + 14) != 2) return -1;
    // The stored value is one less than the member's size: 27 stands for 28 bytes.
    return static_cast<long>(le16(p + 16));
}

// What is said of a member, wherever its header or size is read.
constexpr const char *HEADER_CORRUPT = "BGZF block header is corrupt";
constexpr const char *TOO_LARGE = "BGZF block is corrupt (it says it holds more than 64 KiB)";

constexpr std::size_t SCAN = 4 << 20;  // compressed bytes read at a time in one pass over a file

void put_le64(std::string &out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t le64(const std::string &s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

// Fewer than three bytes count as plain, and a gzip start too short for a whole BGZF header counts
// as gzip.
Kind kind_of(const std::uint8_t *head, std::size_t size) noexcept {
    if (!is_gzip(head, size)) return Kind::plain;
    return bsize_of(head, size) < 0 ? Kind::gzip : Kind::bgzf;
}

// Takes the size from the header alone; p may hold more than this block. The returned size is at
// least a header, a minimal deflate stream and the trailer, so data_size can read the last four
// bytes.
std::size_t block_size(const std::uint8_t *p, std::size_t available) {
    if (available < HEADER) throw Fault("BGZF block cut short");
    const long bsize = bsize_of(p, available);
    if (bsize < 0) throw Fault("not the start of a BGZF block");
    const std::size_t size = static_cast<std::size_t>(bsize) + 1;
    // header, extra field, at least an empty deflate stream, CRC and size
    if (size < HEADER + 8 + 2) throw Fault(HEADER_CORRUPT);
    if (size > available) throw Fault("BGZF block cut short");
    return size;
}

// Reads the last field of the trailer, so `size` must be the block's exact size, as block_size
// gives it.
std::uint32_t data_size(const std::uint8_t *block, std::size_t size) noexcept { return le32(block + size - 4); }

std::size_t Inflater::inflate(const std::uint8_t *block, std::size_t size, std::uint8_t *out) {
    // The deflate data starts after 12 fixed bytes and the extra field. That field may be longer
    // than the BGZF subfield, so its end is tested against the trailer before anything is
    // inflated.
    const std::size_t extra = le16(block + 10), start = 12 + extra;
    if (start + 8 > size) throw Fault(HEADER_CORRUPT);
    const std::size_t want = data_size(block, size);
    // Checked before inflating, because `want` is the room given to the inflater and callers may
    // hold a buffer of just MAX_BLOCK bytes.
    if (want > MAX_BLOCK) throw Fault(TOO_LARGE);
    const Inflate::Result got = inflate_.raw(block + start, size - start - 8, out, want);
    if (got.status != Inflate::Status::done || got.written != want)
        throw Fault("BGZF block is corrupt (bad deflate data)");
    if (crc32(out, got.written) != le32(block + size - 8))
        throw Fault("BGZF block is corrupt (its CRC does not match its data)");
    return got.written;
}

// Works in three steps: walk the headers to place each member's output, inflate the members in
// parallel, then keep what comes before the earliest failure. consumed tells the caller where to
// go on, and the output ends exactly where that input does.
Members inflate_members(const std::uint8_t *data, std::size_t size, unsigned threads, ByteSink &out) {
    Members done;
    struct Member {
        std::size_t at, size, out;
    };
    std::vector<Member> members;
    std::size_t at = 0, total = 0;
    while (size - at >= HEADER) {
        const long bsize = bsize_of(data + at, size - at);
        if (bsize < 0) {
            done.other = true;  // plain gzip from here (or what is not gzip: its reader says so)
            break;
        }
        const std::size_t n = static_cast<std::size_t>(bsize) + 1;
        if (n < HEADER + 8 + 2) {
            done.fault = HEADER_CORRUPT, done.fault_at = at;
            break;
        }
        if (n > size - at) break;  // comes whole with the next stretch
        const std::uint32_t data_bytes = data_size(data + at, n);
        if (data_bytes > MAX_BLOCK) {
            done.fault = TOO_LARGE, done.fault_at = at;
            break;
        }
        // The sum so far is the member's place in the output: sizes 65280, 65280 and 100 go to 0,
        // 65280 and 130560. Threads can then write side by side without overlapping.
        members.push_back({at, n, total});
        total += data_bytes;
        at += n;
    }
    auto *to = reinterpret_cast<std::uint8_t *>(out.room(total));
    // Runs of members, a thread each; each run's first failing member, the
    // earliest of which ends what is given.
    const RowSplit runs(members.size(), threads, 8);
    // members.size() stands for no failure. Each run writes to its own slots alone, so no lock is
    // needed.
    std::vector<std::size_t> failed(runs.size(), members.size());
    std::vector<std::string> why(runs.size());
    each_part(runs.size(), [&](std::size_t run) {
        Inflater inflater;
        for (std::size_t j = runs.first(run); j < runs.end(run); ++j) {
            try {
                inflater.inflate(data + members[j].at, members[j].size, to + members[j].out);
            } catch (const Fault &e) {
                failed[run] = j, why[run] = e.what();
                // The rest of this run lies behind the failure and would not be given out, so it
                // is left alone.
                return;
            }
        }
    });
    // The smallest failing index wins. Its fault replaces one found while walking the headers,
    // which lies further on in the input.
    std::size_t kept = members.size();
    for (std::size_t run = 0; run < runs.size(); ++run)
        if (failed[run] < kept) kept = failed[run], done.fault = why[run], done.fault_at = members[kept].at;
    if (kept < members.size()) {
        // The failing member's output offset equals the bytes of the members before it, so this
        // gives out those and nothing of the failing one.
        out.advance(members[kept].out);
        done.consumed = members[kept].at;
        // The stop now comes before the place where the walk met something other than BGZF.
        done.other = false;
    } else {
        out.advance(total);
        done.consumed = at;
    }
    return done;
}

// Inflates from the block's start until at least `want` bytes are there and may write up to 258
// more. A true prefix is not compared with the CRC, which covers the whole data, so
// BlockReader::block uses this just for blocks that have passed it before.
std::size_t Inflater::inflate_prefix(const std::uint8_t *block, std::size_t size, std::uint8_t *out,
                                     std::size_t want) {
    const std::size_t full = data_size(block, size);
    // A match reaches at most 258 bytes: room for one past `want` means
    // the output ran out only after it.
    constexpr std::size_t LONGEST_MATCH = 258;
    // Near the end a prefix saves nothing: with 65280 bytes in the block and 65100 wanted, 65358
    // passes the end and the block is inflated whole. With 1000 wanted, the room is 1258 bytes.
    if (full > MAX_BLOCK || want + LONGEST_MATCH >= full) return inflate(block, size, out);
    const std::size_t start = 12 + static_cast<std::size_t>(le16(block + 10));
    if (start + 8 > size) throw Fault(HEADER_CORRUPT);
    const Inflate::Result got = inflate_.raw(block + start, size - start - 8, out, want + LONGEST_MATCH);
    switch (got.status) {
    case Inflate::Status::out_of_room:
        // Short of `want`: a stored block in the way.
        return got.written >= want ? got.written : inflate(block, size, out);
    case Inflate::Status::done:
        // The room was smaller than the size in the trailer, so a stream that ends within it
        // contradicts that size.
        throw Fault("BGZF block is corrupt (it holds less than it says)");
    case Inflate::Status::bad:
        break;
    }
    throw Fault("BGZF block is corrupt (bad deflate data)");
}

// The first block is left out and implied, so the count is one less than the number of blocks; an
// empty table gives a count of 0.
std::string gzi_bytes(const std::vector<BlockStart> &blocks) {
    std::string out;
    const std::size_t n = blocks.empty() ? 0 : blocks.size() - 1;
    put_le64(out, n);
    for (std::size_t b = 1; b < blocks.size(); ++b) {
        put_le64(out, blocks[b].first);
        put_le64(out, blocks[b].second);
    }
    return out;
}

// The count must match the length exactly, and (0, 0) is put back in front, so the result has at
// least one block.
std::vector<BlockStart> parse_gzi(const std::string &bytes, const std::string &path) {
    if (bytes.size() < 8 || (bytes.size() - 8) % 16 != 0 || le64(bytes, 0) != (bytes.size() - 8) / 16)
        throw InputFault(path + ": not a BGZF block index (.gzi): its size does not fit its count");
    std::vector<BlockStart> blocks{{0, 0}};
    for (std::size_t at = 8; at < bytes.size(); at += 16) blocks.emplace_back(le64(bytes, at), le64(bytes, at + 8));
    return blocks;
}

BlockReader::BlockReader(const RandomAccessFile &file, std::size_t cache_bytes)
    : file_(file), cache_blocks_(std::max<std::size_t>(1, cache_bytes / MAX_BLOCK)) {}

// Hands the data to feed in file order with its data offset. The buffer is reused for the next
// block, so feed must be done with the bytes, or have copied them, when it returns.
void BlockReader::scan_blocks(FeedFn feed, void *context) {
    Inflater inflater;
    std::vector<std::uint8_t> chunk(SCAN), data(MAX_BLOCK);
    std::vector<BlockStart> blocks;
    const std::uint64_t file_size = file_.size();
    std::uint64_t c = 0, u = 0;
    std::size_t have = 0, used = 0;  // chunk[used, have) holds compressed bytes from c
    bool last_empty = false;
    while (c < file_size) {
        // Refills when less than a block of the largest size is left, after moving the rest to the
        // front, so that a block is contiguous in chunk.
        if (have - used < MAX_BLOCK && c + (have - used) < file_size) {
            std::memmove(chunk.data(), chunk.data() + used, have - used);
            have -= used;
            used = 0;
            have += file_.read_at(c + have, chunk.size() - have, chunk.data() + have);
        }
        std::size_t size = 0, n = 0;
        try {
            size = block_size(chunk.data() + used, have - used);
            n = inflater.inflate(chunk.data() + used, size, data.data());
        } catch (const Fault &e) {
            file_.fault("the BGZF block at byte " + std::to_string(c) + ": " + e.what());
        }
        // Empty blocks move c on but not u; leaving them out keeps two entries added here from
        // sharing a data offset.
        if (n > 0) {
            blocks.emplace_back(c, u);
            feed(context, data.data(), n, u);
        }
        c += size;
        used += size;
        u += n;
        last_empty = n == 0;
    }
    // bgzip ends a file with an empty block: without it, the file was cut
    // short where a block ended, and would pass for a shorter genome.
    if (!last_empty) file_.fault("the BGZF file ends without its end-of-file block: it was cut short");
    if (blocks.empty() || blocks.front() != BlockStart{0, 0}) blocks.insert(blocks.begin(), {0, 0});
    blocks_ = std::move(blocks);
    data_size_ = u;
    verified_.assign(blocks_.size(), 1);  // every block inflated whole, its CRC checked
}

// Both offsets must rise strictly, since read searches the data offsets and whole subtracts
// neighbours. The blocks are not inflated here; block compares their sizes with the table on use.
void BlockReader::use_blocks(std::vector<BlockStart> blocks) {
    if (blocks.empty()) file_.fault("BGZF without its block index (.gzi)");
    for (std::size_t b = 1; b < blocks.size(); ++b)
        if (blocks[b].first <= blocks[b - 1].first || blocks[b].second <= blocks[b - 1].second ||
            blocks[b].first >= file_.size())
            file_.fault("the block index (.gzi) does not fit this file (entry " + std::to_string(b) + ")");
    // The data's size: the last block's start and the size its trailer gives.
    std::vector<std::uint8_t> last(MAX_BLOCK);
    const std::uint64_t at = blocks.back().first;
    const std::size_t size = indexed_block_size(last.data(), file_.read_at(at, last.size(), last.data()), at);
    data_size_ = blocks.back().second + bgzf::data_size(last.data(), size);
    blocks_ = std::move(blocks);
    // Nothing of a block read from disk has been checked yet.
    verified_.assign(blocks_.size(), 0);
}

// A failure here is put down to the index, as the offset came from there, and the message names
// the file through file_.fault.
std::size_t BlockReader::indexed_block_size(const std::uint8_t *p, std::size_t available, std::uint64_t at) const {
    try {
        return block_size(p, available);
    } catch (const Fault &e) {
        file_.fault("the block index (.gzi) does not fit this file (at byte " + std::to_string(at) + ": " + e.what() +
                    ")");
    }
}

// With data starts 0 and 65280 and 70000 bytes in all, block 0 holds 65280 and block 1, the last,
// 4720.
std::uint64_t BlockReader::whole(std::size_t b) const noexcept {
    return (b + 1 < blocks_.size() ? blocks_[b + 1].second : data_size_) - blocks_[b].second;
}

// The lock is not held while reading and inflating, so threads can work on different blocks at
// once; the look-up is repeated before storing in case another thread was faster. A cached prefix
// shorter than `need` counts as a miss.
std::shared_ptr<const BlockReader::Inflated> BlockReader::block(std::size_t b, std::size_t need) {
    bool verified = false;
    {
        const std::lock_guard<std::mutex> lock(cache_lock_);
        const auto hit = cached_.find(b);
        if (hit != cached_.end() && hit->second->second->size >= need) {
            cache_.splice(cache_.begin(), cache_, hit->second);
            return hit->second->second;
        }
        verified = verified_[b] != 0;
    }
    thread_local Inflater inflater;
    thread_local std::vector<std::uint8_t> raw(MAX_BLOCK);
    const std::uint64_t c = blocks_[b].first;
    // The block's own bytes where the next block's start says where it ends.
    const std::size_t span = b + 1 < blocks_.size() && blocks_[b + 1].first - c <= raw.size()
                                 ? static_cast<std::size_t>(blocks_[b + 1].first - c)
                                 : raw.size();
    const std::size_t size = indexed_block_size(raw.data(), file_.read_at(c, span, raw.data()), c);
    const std::uint64_t whole_size = whole(b);
    auto data = std::make_shared<Inflated>();
    try {
        // A block's first read checks all of it; later ones stop where they can.
        data->size = verified ? inflater.inflate_prefix(raw.data(), size, data->data.get(), need)
                              : inflater.inflate(raw.data(), size, data->data.get());
    } catch (const Fault &e) {
        file_.fault("the BGZF block at byte " + std::to_string(c) + ": " + e.what());
    }
    if (bgzf::data_size(raw.data(), size) != whole_size || data->size < need)
        file_.fault("the block index (.gzi) does not fit this file (the block at byte " + std::to_string(c) + ")");
    const std::lock_guard<std::mutex> lock(cache_lock_);
    // Full size means that inflate ran and compared the CRC, so later reads may stop early.
    if (data->size == whole_size) verified_[b] = 1;
    const auto hit = cached_.find(b);
    if (hit != cached_.end()) {
        // Keeps the longer of two copies, so a short prefix does not push out data that serves
        // more reads.
        if (hit->second->second->size >= data->size) return hit->second->second;
        hit->second->second = data;
        cache_.splice(cache_.begin(), cache_, hit->second);
        return data;
    }
    cache_.emplace_front(b, data);
    cached_[b] = cache_.begin();
    if (cache_.size() > cache_blocks_) {
        // The key is read from the list's last entry, so the map entry must go before that entry
        // is popped.
        cached_.erase(cache_.back().first);
        cache_.pop_back();
    }
    return data;
}

void BlockReader::read(std::uint64_t from, std::size_t n, std::uint8_t *out) {
    // The block that holds `from`: the last one starting at or before it.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), from,
                               [](std::uint64_t u, const BlockStart &s) { return u < s.second; });
    // The step back relies on the first block starting at data offset 0, as scan_blocks and
    // parse_gzi make sure.
    std::size_t b = static_cast<std::size_t>(it - blocks_.begin()) - 1;
    while (n > 0) {
        if (b >= blocks_.size()) file_.fault("a read ends past the end of the BGZF data");
        const std::uint64_t skip = from - blocks_[b].second;
        // A read may cross blocks: with starts 0 and 65280, 1000 bytes from 65000 come as 280 from
        // block 0 and 720 from block 1, where skip is 0.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, whole(b) - skip));
        const auto data = block(b, static_cast<std::size_t>(skip) + take);
        std::memcpy(out, data->data.get() + skip, take);
        out += take;
        from += take;
        n -= take;
        ++b;
    }
}

}  // namespace tavrin::engine::bgzf
