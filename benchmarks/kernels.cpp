// Throughput of every kernel implementation this CPU runs, on the same
// inputs, as a Markdown table: what the chooser's order rests on.  Built and
// run by `make bench`; best of many repetitions, in GB/s of input.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/translate/translate.hpp"

namespace {

template <class F>
double seconds_per_call(std::size_t bytes, F &&f) {
    const int reps = static_cast<int>(std::max<std::size_t>(1, 3'000'000 / std::max<std::size_t>(bytes, 1)));
    double best = 1e30;
    for (int round = 0; round < 25; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / reps);
    }
    return best;
}

std::vector<std::uint8_t> random_of(const char *alphabet, std::size_t n, std::mt19937_64 &rng) {
    const std::string a(alphabet);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) b = static_cast<std::uint8_t>(a[rng() % a.size()]);
    return v;
}

constexpr std::size_t SIZES[] = {150, 3'000, 30'000, 300'000, 3'000'000};

// One table row per implementation this CPU runs: GB/s of input at each size.
// call(impl, in, n, out) runs it over n input bytes.
template <class Fn, class Call>
void rows(const char *kernel, tavrin::Implementations<Fn> impls, const char *alphabet, Call call) {
    std::mt19937_64 rng(20261216);
    for (const auto &impl : impls) {
        if (!impl.runs_here()) continue;
        std::printf("| %s | %s |", kernel, impl.name);
        for (auto n : SIZES) {
            const auto in = random_of(alphabet, n, rng);
            std::vector<char> out(n);
            const double t = seconds_per_call(n, [&] { call(impl, in.data(), n, out.data()); });
            std::printf(" %.2f |", static_cast<double>(n) / t / 1e9);
        }
        std::printf("\n");
    }
}

}  // namespace

int main() {
    std::printf("| kernel | implementation |");
    for (auto n : SIZES) std::printf(" %zu B |", n);
    std::printf("\n|---|---|");
    for (std::size_t i = 0; i < std::size(SIZES); ++i) std::printf("---:|");
    std::printf("\n");
    rows("translation (A/C/G/T)", tavrin::codon_kernels(), "ACGT",
         [](const auto &impl, const std::uint8_t *in, std::size_t n, char *out) { impl.run(in, n / 3, out); });
    rows("reduction (20 amino acids)", tavrin::reduce_kernels(), "ACDEFGHIKLMNPQRSTVWY",
         [](const auto &impl, const std::uint8_t *in, std::size_t n, char *out) { impl.run(in, n, out); });
}
