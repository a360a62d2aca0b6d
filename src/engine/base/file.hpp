// A file read at random: every read is a pread, so no file position is
// shared and one file serves many threads.  Its descriptor is held only while
// a read needs it, among a bounded number that every file of the process
// shares, so a process may hold thousands of files (tracks of a genome) under
// a limit of a thousand descriptors.  Bad input found in a file is an
// InputFault whose message names it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrin::engine {

// Bad input (a file, or an index that does not fit it): the message names
// the file and, where it applies, the line or block.
struct InputFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file that cannot be opened or read: its errno and its path.
class FileError : public std::system_error {
  public:
    FileError(int error, const std::string &path)
        : std::system_error(error, std::generic_category(), path), path_(path) {}
    const std::string &path() const noexcept { return path_; }

  private:
    std::string path_;
};

class RandomAccessFile {
  public:
    // The descriptors open at once, at most, over every file of the process.
    static constexpr std::size_t OPEN_AT_ONCE = 128;

    // FileError when it cannot be opened.
    explicit RandomAccessFile(const std::string &path);
    ~RandomAccessFile();
    RandomAccessFile(const RandomAccessFile &) = delete;
    RandomAccessFile &operator=(const RandomAccessFile &) = delete;

    const std::string &path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }
    // Up to n bytes from `at` into out: fewer only where the file ends.
    // FileError for a failing read.
    std::size_t read_at(std::uint64_t at, std::size_t n, std::uint8_t *out) const;
    // InputFault "PATH: what".
    [[noreturn]] void fault(const std::string &what) const;
    // Whether its descriptor is open now (for tests of the pool).
    bool is_open() const;

  private:
    friend class DescriptorPool;
    // The descriptor, opened again where it was closed; held until let go.
    int hold() const;
    void let_go() const noexcept;

    std::string path_;
    std::uint64_t size_ = 0;
    std::uint64_t device_ = 0, inode_ = 0;  // the file first opened: a later open must find it again
    // The pool's state of this file.  A read holds the descriptor by
    // counting itself in users_, without the pool's lock; the pool closes it
    // only by swapping a count of 0 for CLOSING, which keeps reads out (they
    // wait for the lock) until it is done.
    static constexpr int CLOSING = -(1 << 30);
    mutable std::atomic<int> fd_{-1};
    mutable std::atomic<int> users_{0};
    mutable std::atomic<std::uint64_t> used_{0};  // the pool's count of opens when last read: the least is closed first
    mutable std::list<const RandomAccessFile *>::iterator place_;  // under the pool's lock
};

}  // namespace tavrin::engine
