// DEFLATE streams inflated by libdeflate (vendored in third_party/), and the
// checksums of the wrappers that hold them: a BGZF member's CRC-32 (gzip), a
// bigWig block's Adler-32 (zlib).  One Inflate per thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_decompressor;

namespace tavrin::engine {

class Inflate {
  public:
    enum class Status { done, bad, out_of_room };
    struct Result {
        Status status;
        std::size_t written;  // done: the data's size; out_of_room: every byte before this is final
    };

    Inflate();
    ~Inflate();
    Inflate(const Inflate &) = delete;
    Inflate &operator=(const Inflate &) = delete;

    // A raw DEFLATE stream into out[0 .. room).
    Result raw(const std::uint8_t *in, std::size_t size, std::uint8_t *out, std::size_t room);
    // A zlib stream (RFC 1950: its header, the DEFLATE data, its Adler-32):
    // bad unless all three hold.
    Result zlib(const std::uint8_t *in, std::size_t size, std::uint8_t *out, std::size_t room);

  private:
    ::libdeflate_decompressor *d_;
};

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) noexcept;
std::uint32_t adler32(const std::uint8_t *data, std::size_t size) noexcept;

}  // namespace tavrin::engine
