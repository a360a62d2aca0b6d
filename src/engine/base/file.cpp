/*
 * Reads byte ranges of files through a shared pool that opens descriptors on demand and closes
 * idle ones to make room. Constructing a file opens it briefly to record its size, device and
 * inode; each read_at then holds a descriptor, reads by offset and lets go. users_ counts the
 * reads holding a file, and making room closes a descriptor only after moving that count from 0 to
 * CLOSING. Reads of an open file skip the mutex; opening, closing and the list need it.
 */
#include "engine/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tavrin::engine {

// The open descriptors of every file.  A file's descriptor is closed for
// another's only while no read holds it.
class DescriptorPool {
  public:
    static DescriptorPool &instance() {
        static DescriptorPool *pool = new DescriptorPool;  // never destroyed: files may outlive statics
        return *pool;
    }

    int hold(const RandomAccessFile &f) {
        // Most reads find the descriptor open: counted in, without the lock.
        for (int users = f.users_.load(std::memory_order_acquire); users >= 0;) {
            // A failed exchange reloads users, so a count turned negative ends the loop and sends
            // the read to the lock.
            if (!f.users_.compare_exchange_weak(users, users + 1, std::memory_order_acq_rel)) continue;
            const int fd = f.fd_.load(std::memory_order_acquire);
            if (fd >= 0) {
                // Recency is counted in opens, not time: a read after the ninth open stamps 9.
                f.used_.store(opens_.load(std::memory_order_relaxed), std::memory_order_relaxed);
                return fd;
            }
            f.users_.fetch_sub(1, std::memory_order_release);
            break;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        f.users_.fetch_add(1, std::memory_order_acq_rel);  // the pool closes nothing under a read from here on
        if (const int fd = f.fd_.load(std::memory_order_acquire); fd >= 0) return fd;  // opened meanwhile
        try {
            // When every descriptor is held, the open goes past OPEN_AT_ONCE rather than wait; a
            // later one closes as many idle ones as it needs to get back under.
            while (open_.size() >= RandomAccessFile::OPEN_AT_ONCE && close_idle()) {
            }
            const int fd = ::open(f.path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw FileError(errno, f.path_);
            struct stat st {};
            // The path may name another file by now, which the size recorded at construction would
            // not describe.
            if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != f.device_ ||
                static_cast<std::uint64_t>(st.st_ino) != f.inode_) {
                ::close(fd);
                f.fault("is no longer the file that was opened (moved or replaced since)");
            }
            f.used_.store(opens_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            open_.push_front(&f);
            f.place_ = open_.begin();
            // The release pairs with the acquire load above: from here on, reads can take the
            // descriptor without the lock.
            f.fd_.store(fd, std::memory_order_release);
            return fd;
        } catch (...) {
            // Without this the count would never return to 0, and a descriptor opened later could
            // never be closed as idle.
            f.users_.fetch_sub(1, std::memory_order_release);
            throw;
        }
    }

    void let_go(const RandomAccessFile &f) noexcept { f.users_.fetch_sub(1, std::memory_order_release); }

    // The file is going: nothing reads it any more.
    void forget(const RandomAccessFile &f) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int fd = f.fd_.exchange(-1);
        // place_ is valid only while the descriptor is open.
        if (fd < 0) return;
        ::close(fd);
        open_.erase(f.place_);
    }

  private:
    // The open descriptor no read holds that was read the longest ago,
    // closed; false when every one is held.
    bool close_idle() noexcept {
        while (true) {
            auto oldest = open_.end();
            for (auto it = open_.begin(); it != open_.end(); ++it)
                if ((*it)->users_.load(std::memory_order_acquire) == 0 &&
                    (oldest == open_.end() ||
                     (*it)->used_.load(std::memory_order_relaxed) < (*oldest)->used_.load(std::memory_order_relaxed)))
                    oldest = it;
            if (oldest == open_.end()) return false;
            const RandomAccessFile &f = **oldest;
            int idle = 0;
            // Succeeds only if no read has counted itself in since the scan.
            if (!f.users_.compare_exchange_strong(idle, RandomAccessFile::CLOSING, std::memory_order_acq_rel))
                continue;  // a read came in since: look again
            ::close(f.fd_.exchange(-1, std::memory_order_acq_rel));
            open_.erase(oldest);
            // Reads may count in again only now that fd_ is -1, so they reopen the file instead of
            // using a closed descriptor.
            f.users_.store(0, std::memory_order_release);
            return true;
        }
    }

    std::mutex mutex_;
    // A list, so that each place_ stays valid when other entries are erased.
    std::list<const RandomAccessFile *> open_;
    std::atomic<std::uint64_t> opens_{0};
};

RandomAccessFile::RandomAccessFile(const std::string &path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw FileError(error, path);
    }
    ::close(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
}

RandomAccessFile::~RandomAccessFile() { DescriptorPool::instance().forget(*this); }

void RandomAccessFile::fault(const std::string &what) const { throw InputFault(path_ + ": " + what); }

int RandomAccessFile::hold() const { return DescriptorPool::instance().hold(*this); }

void RandomAccessFile::let_go() const noexcept { DescriptorPool::instance().let_go(*this); }

bool RandomAccessFile::is_open() const { return fd_.load(std::memory_order_acquire) >= 0; }

std::size_t RandomAccessFile::read_at(std::uint64_t at, std::size_t n, std::uint8_t *out) const {
    const int fd = hold();
    std::size_t got = 0;
    while (got < n) {
        // pread takes its own offset, so concurrent reads can share one descriptor; it may return
        // less than asked, hence the loop.
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            let_go();
            throw FileError(error, path_);
        }
        // End of file: the caller gets a count below n, not an error.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    let_go();
    return got;
}

}  // namespace tavrin::engine
