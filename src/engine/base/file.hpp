// A file read at random: every read is a pread, so no file position is
// shared and one file serves many threads.  Bad input found in a file is an
// InputFault whose message names it.
#pragma once

#include <cstddef>
#include <cstdint>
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

  private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace tavrin::engine
