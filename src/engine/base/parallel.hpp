// Work split over a few threads of the engine's own, for calls that are
// not file jobs (those have the job pool): a batch's rows, a genome's
// regions, each run of rows on a thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace tavrin::engine {

// fn(part) for parts 0 .. n - 1, each on a thread of its own (part 0 on
// this one); the first exception is thrown here once all are done.
template <class Fn>
void each_part(std::size_t n, Fn &&fn) {
    std::vector<std::exception_ptr> failed(n);
    auto run = [&](std::size_t part) {
        try {
            fn(part);
        } catch (...) {
            failed[part] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    for (std::size_t part = 1; part < n; ++part) threads.emplace_back(run, part);
    run(0);
    for (auto &t : threads) t.join();
    for (const auto &e : failed)
        if (e) std::rethrow_exception(e);
}

// Rows 0 .. rows - 1 in runs, one for each of up to `threads` threads,
// of some `least` rows at least (a thread costs tens of microseconds).
class RowSplit {
  public:
    RowSplit(std::size_t rows, unsigned threads, std::size_t least = 32) {
        const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(std::max(threads, 1u), rows / least));
        for (std::size_t run = 0; run <= n; ++run) first_.push_back(run * rows / n);
    }
    std::size_t size() const noexcept { return first_.size() - 1; }
    std::size_t first(std::size_t run) const noexcept { return first_[run]; }
    std::size_t end(std::size_t run) const noexcept { return first_[run + 1]; }

  private:
    std::vector<std::size_t> first_;
};

}  // namespace tavrin::engine
