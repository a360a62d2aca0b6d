// Work split over a few threads of the engine's own, for calls that are
// not file jobs (those have the job pool): a batch's rows, a genome's regions.
#pragma once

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

}  // namespace tavrin::engine
