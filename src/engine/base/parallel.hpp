// Work split over a few threads of the engine's own, for calls that are
// not file jobs (those have the job pool): a batch's rows, a genome's
// regions, each run of rows on a thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

namespace tavrin::engine {

// call(context, part) for parts 0 .. n - 1: on this thread and on threads
// of a pool the process keeps (starting a thread costs tens of
// microseconds, more than many batches take).  This thread takes parts too
// until none is left, so a call never waits for a pool thread to be free.
// call must not throw.
void run_parts(std::size_t n, void (*call)(void *, std::size_t), void *context);

// fn(part) for parts 0 .. n - 1, each on a thread of its own (part 0 on
// this one, as a rule); the first exception is thrown here once all are done.
template <class Fn>
void each_part(std::size_t n, Fn &&fn) {
    std::vector<std::exception_ptr> failed(n);
    auto run = [&](std::size_t part) noexcept {
        try {
            fn(part);
        } catch (...) {
            failed[part] = std::current_exception();
        }
    };
    if (n == 1) run(0);
    else if (n > 1)
        run_parts(n, [](void *context, std::size_t part) { (*static_cast<decltype(run) *>(context))(part); }, &run);
    for (const auto &e : failed)
        if (e) std::rethrow_exception(e);
}

// Rows 0 .. rows - 1 in runs, one for each of up to `threads` threads, of
// some `least` rows and `least_bytes` of `bytes` (the rows' work, as the
// caller counts it) at least: a run is worth a thread only when its work
// outweighs waking one and moving the data to it, some hundred
// microseconds between a data loader's other work.
class RowSplit {
  public:
    RowSplit(std::size_t rows, unsigned threads, std::size_t least = 32, std::size_t bytes = 0,
             std::size_t least_bytes = 0) {
        std::size_t n = std::min<std::size_t>(std::max(threads, 1u), rows / std::max<std::size_t>(least, 1));
        if (least_bytes > 0) n = std::min(n, bytes / least_bytes);
        n = std::max<std::size_t>(n, 1);
        for (std::size_t run = 0; run <= n; ++run) first_.push_back(run * rows / n);
    }
    std::size_t size() const noexcept { return first_.size() - 1; }
    std::size_t first(std::size_t run) const noexcept { return first_[run]; }
    std::size_t end(std::size_t run) const noexcept { return first_[run + 1]; }

  private:
    std::vector<std::size_t> first_;
};

}  // namespace tavrin::engine
