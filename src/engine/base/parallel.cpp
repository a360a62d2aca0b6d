#include "engine/base/parallel.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::engine {
namespace {

// One call's parts: taken in turn by whoever is free, the caller first.
struct Parts {
    void (*call)(void *, std::size_t);
    void *context;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> left;  // parts not yet done
    std::mutex mutex;
    std::condition_variable done;

    Parts(void (*c)(void *, std::size_t), void *x, std::size_t count) : call(c), context(x), n(count), left(count) {}

    // Every part not yet taken, run here.  The caller's context is used
    // only for parts taken before the last is done, while the caller waits.
    void take() {
        for (std::size_t part; (part = next.fetch_add(1)) < n;) {
            call(context, part);
            if (left.fetch_sub(1) == 1) {
                const std::lock_guard<std::mutex> lock(mutex);
                done.notify_all();
            }
        }
    }
};

// Threads that wait for parts.  Never destroyed (a thread may still wait on
// it at exit); a forked child starts a pool of its own, as it has none of
// the parent's threads.
class Pool {
  public:
    static constexpr std::size_t MOST = 256;

    static Pool &instance() {
        Pool *pool = current.load(std::memory_order_acquire);
        if (pool == nullptr) {
            static const int registered = pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); });
            (void)registered;
            auto *fresh = new Pool;
            if (current.compare_exchange_strong(pool, fresh)) pool = fresh;
            else delete fresh;
        }
        return *pool;
    }

    void run(std::size_t n, void (*call)(void *, std::size_t), void *context) {
        const auto parts = std::make_shared<Parts>(call, context, n);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t j = 1; j < n; ++j) queue_.push_back(parts);
            try {
                for (; threads_ < std::min(n - 1, MOST); ++threads_) std::thread([this] { work(); }).detach();
            } catch (const std::system_error &) {
                // No more threads to be had: the threads there are (and this one) take every part.
            }
        }
        wake_.notify_all();
        parts->take();
        std::unique_lock<std::mutex> lock(parts->mutex);
        parts->done.wait(lock, [&] { return parts->left.load() == 0; });
    }

  private:
    void work() {
        // Signals are the interpreter's main thread's to take.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (true) {
            std::shared_ptr<Parts> parts;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                parts = std::move(queue_.front());
                queue_.pop_front();
            }
            parts->take();  // nothing left to take, when the caller was quicker
        }
    }

    static std::atomic<Pool *> current;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Parts>> queue_;  // a parts' entry for each thread it asks for
    std::size_t threads_ = 0;
};

std::atomic<Pool *> Pool::current{nullptr};

}  // namespace

void run_parts(std::size_t n, void (*call)(void *, std::size_t), void *context) {
    Pool::instance().run(n, call, context);
}

}  // namespace tavrin::engine
