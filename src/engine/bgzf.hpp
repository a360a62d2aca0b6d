// BGZF, as bgzip writes it: gzip members of at most 64 KiB of data each,
// every member saying its own compressed size in an extra field, so that a
// reader can start at any member.  Plain C++ over byte buffers; inflating is
// libdeflate's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct libdeflate_decompressor;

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
    Inflater();
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
    std::size_t inflate(const std::uint8_t *block, std::size_t size, std::uint8_t *out);
    // At least the member's first `want` bytes into out (room for
    // data_size), stopping soon after them; the CRC is not checked unless
    // the whole member is inflated.  The number of bytes given.
    std::size_t inflate_prefix(const std::uint8_t *block, std::size_t size, std::uint8_t *out, std::size_t want);

  private:
    ::libdeflate_decompressor *d_;
};

}  // namespace tavrin::engine::bgzf
