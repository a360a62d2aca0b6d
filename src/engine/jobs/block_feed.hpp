// A stream's bytes cut into the blocks the jobs run on, fed from any thread:
// every call holds the feed's lock, so a push or a read runs without the
// interpreter lock while another thread asks what is held.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "engine/base/byte_sink.hpp"
#include "engine/base/recycler.hpp"
#include "engine/records/records.hpp"

namespace tavrin::engine {

// Whole records of the input (or a piece of a long one), taken from a feed.
struct Block : Recycled<ByteSink> {
    using Recycled::Recycled;
    Bytes view() const noexcept { return {reinterpret_cast<const std::uint8_t *>(buffer.data()), buffer.size()}; }
    Piece piece;  // where the block stands in a record cut across blocks
};

class BlockFeed {
  public:
    // carry: none, blocks of whole records only; or a FASTA record longer
    // than piece_bytes may be cut across blocks, each holding the last
    // `carry` bases before it (counted with spaces and tabs when as_is).
    BlockFeed(Format format, std::optional<std::size_t> carry, bool as_is, std::size_t piece_bytes)
        : cutter_(format) {
        if (carry) cutter_.allow_pieces(*carry, as_is, piece_bytes);
    }

    void push(const std::uint8_t *data, std::size_t size) {
        const std::lock_guard<std::mutex> lock(busy_);
        cutter_.append(data, size);
    }
    // Up to `max` bytes read from a file descriptor straight into the held
    // buffer; how many (0 at the end).  A signal that interrupts the read
    // calls interrupted(), which may throw to stop it; a failing read is a
    // std::system_error.
    template <class Interrupted>
    std::size_t read_from(int fd, std::size_t max, Interrupted &&interrupted) {
        const std::lock_guard<std::mutex> lock(busy_);
        return cutter_.append_with(max, [&](char *room, std::size_t n) -> std::size_t {
            while (true) {
                const ssize_t got = ::read(fd, room, n);
                if (got >= 0) return static_cast<std::size_t>(got);
                if (errno != EINTR) throw std::system_error(errno, std::generic_category());
                interrupted();
            }
        });
    }
    // The whole records held (or the lines of a record cut short), or none.
    std::optional<Block> take() {
        return block_of([&](Piece &piece) { return cutter_.take(buffers_->get(), piece); });
    }
    // Everything held, at the end of the input (none when nothing is).
    std::optional<Block> finish() {
        return block_of([&](Piece &piece) { return cutter_.take_rest(piece); });
    }
    std::size_t held() {
        const std::lock_guard<std::mutex> lock(busy_);
        return cutter_.held();
    }

  private:
    template <class Take>
    std::optional<Block> block_of(Take &&take) {
        Piece piece;
        ByteSink bytes;
        {
            const std::lock_guard<std::mutex> lock(busy_);
            bytes = take(piece);
        }
        // A record's end may come with no bytes of its own (the input ended
        // right after the block before): the block still says so.
        if (bytes.size() == 0 && !piece.continued) return std::nullopt;
        std::optional<Block> block(std::in_place, std::move(bytes), buffers_);
        block->piece = std::move(piece);
        return block;
    }

    BlockCutter cutter_;
    std::mutex busy_;
    std::shared_ptr<Recycler<ByteSink>> buffers_ = std::make_shared<Recycler<ByteSink>>();
};

}  // namespace tavrin::engine
