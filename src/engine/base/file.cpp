#include "engine/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::engine {

RandomAccessFile::RandomAccessFile(const std::string &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw FileError(errno, path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        ::close(fd_);
        throw FileError(error, path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RandomAccessFile::fault(const std::string &what) const { throw InputFault(path_ + ": " + what); }

std::size_t RandomAccessFile::read_at(std::uint64_t at, std::size_t n, std::uint8_t *out) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path_);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace tavrin::engine
