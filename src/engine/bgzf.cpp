/*
 * Tells BGZF from other input, reads a member's length from its header, and inflates members whole
 * or in part. A reader passes the bytes at a member's start to block_size, then gives the member
 * with that size to data_size, for the room its output needs, and to an Inflater. Both rely on
 * block_size having accepted the member first. Bad input is thrown as Fault.
 */
#include "engine/bgzf.hpp"

#include <new>

#include "libdeflate.h"

namespace tavrin::engine::bgzf {
namespace {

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
    // Size comes first, since the fields below reach up to byte 17. The result is a long so that
    // -1 stays apart from the largest BSIZE, 65535.
    if (n < HEADER || !is_gzip(p, n) || (p[3] & 4) == 0 || le16(p + 10) < 6) return -1;
    if (p[12] != 'B' || p[13] != 'C' || le16(p + 14) != 2) return -1;
    return static_cast<long>(le16(p + 16));
}

}  // namespace

Kind kind_of(const std::uint8_t *head, std::size_t size) noexcept {
    if (!is_gzip(head, size)) return Kind::plain;
    return bsize_of(head, size) < 0 ? Kind::gzip : Kind::bgzf;
}

std::size_t block_size(const std::uint8_t *p, std::size_t available) {
    if (available < HEADER) throw Fault("BGZF block cut short");
    const long bsize = bsize_of(p, available);
    if (bsize < 0) throw Fault("not the start of a BGZF block");
    // BSIZE is one less than the size: 27 gives 28, which is also the smallest size let through
    // below (18 + 8 + 2).
    const std::size_t size = static_cast<std::size_t>(bsize) + 1;
    // header, extra field, at least an empty deflate stream, CRC and size
    if (size < HEADER + 8 + 2) throw Fault("BGZF block header is corrupt");
    if (size > available) throw Fault("BGZF block cut short");
    return size;
}

std::uint32_t data_size(const std::uint8_t *block, std::size_t size) noexcept { return le32(block + size - 4); }

Inflater::Inflater() : d_(libdeflate_alloc_decompressor()) {
    if (d_ == nullptr) throw std::bad_alloc();
}

Inflater::~Inflater() { libdeflate_free_decompressor(d_); }

std::size_t Inflater::inflate(const std::uint8_t *block, std::size_t size, std::uint8_t *out) {
    const std::size_t extra = le16(block + 10), start = 12 + extra;
    // Keeps `size - start - 8` from wrapping when the extra field claims more than the member
    // holds. With the usual extra field of 6 bytes, `start` is 18.
    if (start + 8 > size) throw Fault("BGZF block header is corrupt");
    const std::size_t want = data_size(block, size);
    if (want > MAX_BLOCK) throw Fault("BGZF block is corrupt (it says it holds more than 64 KiB)");
    std::size_t got = 0;
    const auto result = libdeflate_deflate_decompress(d_, block + start, size - start - 8, out, want, &got);
    // Given a place for the count, libdeflate reports success on output shorter than `want`, so
    // `got` is compared too.
    if (result != LIBDEFLATE_SUCCESS || got != want) throw Fault("BGZF block is corrupt (bad deflate data)");
    if (libdeflate_crc32(0, out, got) != le32(block + size - 8))
        throw Fault("BGZF block is corrupt (its CRC does not match its data)");
    return got;
}

std::size_t Inflater::inflate_prefix(const std::uint8_t *block, std::size_t size, std::uint8_t *out,
                                     std::size_t want) {
    const std::size_t full = data_size(block, size);
    // A match reaches at most 258 bytes: room for one past `want` means
    // the output ran out only after it.
    constexpr std::size_t LONGEST_MATCH = 258;
    // Near the member's end, inflating it whole costs little more and checks the CRC. An oversized
    // `full` goes there too, to be refused.
    if (full > MAX_BLOCK || want + LONGEST_MATCH >= full) return inflate(block, size, out);
    const std::size_t start = 12 + static_cast<std::size_t>(le16(block + 10));
    if (start + 8 > size) throw Fault("BGZF block header is corrupt");
    std::size_t got = 0;
    const auto result =
        libdeflate_deflate_decompress_ex(d_, block + start, size - start - 8, out, want + LONGEST_MATCH, nullptr, &got);
    // For a `want` of 1000 the limit is 1258: a match that does not fit there starts after byte
    // 1000, so the wanted bytes are complete.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE && got >= want) return got;
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return inflate(block, size, out);  // a stored block in the way
    throw Fault(result == LIBDEFLATE_SUCCESS ? "BGZF block is corrupt (it holds less than it says)"
                                             : "BGZF block is corrupt (bad deflate data)");
}

}  // namespace tavrin::engine::bgzf
