// Every implementation of every byte kernel, checked byte for byte against the
// plain rules (the codon rule, the reduction table, a byte-by-byte ASCII test)
// over every length up to a few hundred, every start offset within a vector,
// and inputs built to break table lookups.  Buffers sit against inaccessible
// guard pages, so a read or write past either end faults here too, natively and
// under emulation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/ascii.hpp"
#include "kernels/reduce/reduced_alphabet.hpp"
#include "kernels/translate/genetic_code.hpp"
#include "kernels/translate/translate.hpp"

namespace {

using tavrin::Implementation;

long checks = 0, failures = 0;

void fail(const std::string &what) {
    if (++failures <= 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

// A span of memory with an inaccessible page on each side.  at_start(n, off)
// places n bytes `off` bytes after the leading guard; at_end(n) places them so
// that they end exactly at the trailing guard.
class Arena {
public:
    explicit Arena(std::size_t capacity) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page - 1) / page * page;
        size_ = usable_ + 2 * page;
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t *>(p);
        if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(base_ + page + usable_, page, PROT_NONE) != 0)
            std::abort();
        start_ = base_ + page;
    }
    ~Arena() { munmap(base_, size_); }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    std::uint8_t *at_start(std::size_t off) const { return start_ + off; }
    std::uint8_t *at_end(std::size_t n) const { return start_ + usable_ - n; }
    std::size_t capacity() const { return usable_; }

private:
    std::uint8_t *base_ = nullptr, *start_ = nullptr;
    std::size_t size_ = 0, usable_ = 0;
};

constexpr std::size_t MAX_OFFSET = 64;  // one AVX-512 register; four NEON ones
std::mt19937_64 rng(20261216);

std::uint8_t pick(const char *alphabet) {
    const std::size_t n = std::strlen(alphabet);
    return static_cast<std::uint8_t>(alphabet[rng() % n]);
}

// A byte one bit away from a random base: lookups keyed on a few bits of the
// byte take these for bases if they test too little.
std::uint8_t near_base() {
    return static_cast<std::uint8_t>(pick("ACGT") ^ (1u << (rng() % 8)));
}

// Nucleotide inputs, pattern by pattern.
void fill_nucleotides(int pattern, std::uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (pattern) {
        case 0: p[i] = static_cast<std::uint8_t>(rng()); break;                   // any byte
        case 1: p[i] = pick("ACGT"); break;                                      // clean
        case 2: p[i] = rng() % 16 ? pick("ACGT") : near_base(); break;           // near misses
        case 3: p[i] = rng() % 8 ? pick("ACGT") : static_cast<std::uint8_t>(pick("ACGTacgt") | 0x80 * (rng() & 1)); break;
        case 4: p[i] = i + 1 == n ? pick("N\x80") : pick("ACGT"); break;         // bad byte at the very end
        default: p[i] = i + 1 == n ? pick("ACGT") : pick("Nn-"); break;          // coding byte at the very end
        }
    }
}
constexpr int NUCLEOTIDE_PATTERNS = 6;

void expect_equal(const char *kernel, const char *impl, const std::uint8_t *got, const std::uint8_t *want,
                  std::size_t n, std::size_t len, std::size_t off, int pattern) {
    ++checks;
    if (std::memcmp(got, want, n) != 0)
        fail(std::string(kernel) + " " + impl + ": length " + std::to_string(len) + ", offset " +
             std::to_string(off) + ", pattern " + std::to_string(pattern));
}

// --- translation ---------------------------------------------------------------

void reference_codons(const std::uint8_t *in, std::size_t codons, std::uint8_t *out) {
    for (std::size_t i = 0; i < codons; ++i)
        out[i] = static_cast<std::uint8_t>(tavrin::codon_letter(in[3 * i], in[3 * i + 1], in[3 * i + 2]));
}

void run_codons(const Implementation<tavrin::CodonKernel> &impl, const std::uint8_t *in, std::size_t codons,
                std::uint8_t *out) {
    impl.run(in, codons, reinterpret_cast<char *>(out));
}

void check_codon_kernel(const Implementation<tavrin::CodonKernel> &impl, const Arena &in_arena,
                        const Arena &out_arena) {
    constexpr std::size_t MAX_CODONS = 400;
    std::vector<std::uint8_t> input(3 * MAX_CODONS + MAX_OFFSET), want(MAX_CODONS);
    for (std::size_t codons = 0; codons <= MAX_CODONS; ++codons) {
        const std::size_t n = 3 * codons;
        for (std::size_t off = 0; off < MAX_OFFSET; ++off) {
            const int pattern = static_cast<int>((codons + off) % NUCLEOTIDE_PATTERNS);
            fill_nucleotides(pattern, input.data(), n);
            reference_codons(input.data(), codons, want.data());
            // Input against its leading guard at every offset, output against
            // its trailing guard; then the other way round.
            std::uint8_t *in = in_arena.at_start(off), *out = out_arena.at_end(codons);
            std::memcpy(in, input.data(), n);
            run_codons(impl, in, codons, out);
            expect_equal("translate", impl.name, out, want.data(), codons, codons, off, pattern);
            in = in_arena.at_end(n);
            out = out_arena.at_start(off);
            std::memcpy(in, input.data(), n);
            run_codons(impl, in, codons, out);
            expect_equal("translate", impl.name, out, want.data(), codons, codons, off, pattern);
        }
    }
    // Every byte value in every position of a codon whose other two bytes code.
    std::vector<std::uint8_t> all;
    for (int v = 0; v < 256; ++v)
        for (int pos = 0; pos < 3; ++pos)
            for (int i = 0; i < 3; ++i) all.push_back(i == pos ? static_cast<std::uint8_t>(v) : pick("ACGT"));
    const std::size_t codons = all.size() / 3;
    want.resize(codons);
    reference_codons(all.data(), codons, want.data());
    for (std::size_t off = 0; off < MAX_OFFSET; ++off) {
        std::uint8_t *in = in_arena.at_start(off), *out = out_arena.at_end(codons);
        std::memcpy(in, all.data(), all.size());
        run_codons(impl, in, codons, out);
        expect_equal("translate", impl.name, out, want.data(), codons, codons, off, -1);
    }
}

// translate_linear and translate_bidi through the chosen kernel, against the
// framing written out the long way.
void check_framings(const Arena &in_arena, const Arena &out_arena) {
    for (std::size_t n = 0; n <= 300; ++n) {
        std::vector<std::uint8_t> input(n + 1);  // never empty: memcpy wants a pointer
        fill_nucleotides(static_cast<int>(n % NUCLEOTIDE_PATTERNS), input.data(), n);
        std::string linear, bidi;
        for (std::size_t i = 0; i + 3 <= n; i += 3) linear += tavrin::codon_letter(input[i], input[i + 1], input[i + 2]);
        if (n % 3 != 0) linear += '_';
        if (n % 3 == 0) {
            bidi = linear;
        } else {
            const std::size_t gap = n > 26 ? 4 : n / 6, tail_start = 3 * gap + n % 3;
            for (std::size_t i = 0; i < gap; ++i) bidi += tavrin::codon_letter(input[3 * i], input[3 * i + 1], input[3 * i + 2]);
            bidi += '_';
            for (std::size_t i = tail_start; i + 3 <= n; i += 3) bidi += tavrin::codon_letter(input[i], input[i + 1], input[i + 2]);
        }
        std::uint8_t *in = in_arena.at_end(n);
        std::memcpy(in, input.data(), n);
        const std::size_t letters = tavrin::linear_length(n);
        std::uint8_t *out = out_arena.at_end(letters);
        tavrin::translate_linear(in, n, reinterpret_cast<char *>(out));
        expect_equal("translate_linear", "chosen", out, reinterpret_cast<const std::uint8_t *>(linear.data()),
                     letters, n, 0, -1);
        tavrin::translate_bidi(in, n, reinterpret_cast<char *>(out));
        expect_equal("translate_bidi", "chosen", out, reinterpret_cast<const std::uint8_t *>(bidi.data()),
                     letters, n, 0, -1);
    }
}

// --- reduction -------------------------------------------------------------------

void fill_residues(int pattern, std::uint8_t *p, std::size_t n) {
    static const char protein[] = "ACDEFGHIKLMNPQRSTVWY*X_";
    const std::size_t high = n ? rng() % n : 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (pattern) {
        case 0: p[i] = static_cast<std::uint8_t>(rng()); break;
        case 1: p[i] = pick(protein); break;
        case 2: p[i] = i == high ? 0x80 : pick(protein); break;      // one high byte, the smallest
        case 3: p[i] = i + 1 == n ? 0x80 : pick(protein); break;     // ... at the very end
        // the range edges, with and without the top bit
        default: p[i] = pick("\x3F\x40\x5F\x60\xC0\xDF\xE0\x20\x7F\xC1\xD3"); break;
        }
    }
}
constexpr int RESIDUE_PATTERNS = 5;

void check_reduce_kernel(const Implementation<tavrin::ReduceKernel> &impl, const Arena &in_arena,
                         const Arena &out_arena) {
    constexpr std::size_t MAX_LENGTH = 400;
    std::vector<std::uint8_t> input(MAX_LENGTH + 256), want(MAX_LENGTH + 256);
    const auto run = [&](std::size_t n, std::size_t off, int pattern, std::uint8_t *in, std::uint8_t *out) {
        std::uint8_t seen = 0;
        for (std::size_t i = 0; i < n; ++i) {
            want[i] = tavrin::reduce_residue(input[i]);
            seen |= input[i];
        }
        std::memcpy(in, input.data(), n);
        const bool ascii = impl.run(in, n, reinterpret_cast<char *>(out));
        expect_equal("reduce", impl.name, out, want.data(), n, n, off, pattern);
        ++checks;
        if (ascii != (seen < 0x80))
            fail(std::string("reduce ") + impl.name + ": ASCII flag, length " + std::to_string(n) + ", offset " +
                 std::to_string(off) + ", pattern " + std::to_string(pattern));
    };
    for (std::size_t n = 0; n <= MAX_LENGTH; ++n)
        for (std::size_t off = 0; off < MAX_OFFSET; ++off) {
            const int pattern = static_cast<int>((n + off) % RESIDUE_PATTERNS);
            fill_residues(pattern, input.data(), n);
            run(n, off, pattern, in_arena.at_start(off), out_arena.at_end(n));
            run(n, off, pattern, in_arena.at_end(n), out_arena.at_start(off));
        }
    for (std::size_t b = 0; b < 256; ++b) input[b] = static_cast<std::uint8_t>(b);
    for (std::size_t off = 0; off < MAX_OFFSET; ++off) run(256, off, -1, in_arena.at_start(off), out_arena.at_end(256));
}

// --- ASCII test --------------------------------------------------------------------

void check_ascii(const Arena &arena) {
    for (std::size_t n = 0; n <= 300; ++n)
        for (std::size_t off = 0; off < 16; ++off) {
            std::uint8_t *p = n % 2 ? arena.at_end(n) : arena.at_start(off);
            for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(rng() % 0x80);
            ++checks;
            if (!tavrin::is_ascii(p, n)) fail("is_ascii: ASCII input refused, length " + std::to_string(n));
            // Each position in turn holds the one high byte: 0x80, whose only
            // set bit is the one tested, or 0xFF.
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t keep = p[i];
                p[i] = (i + off) % 2 ? 0x80 : 0xFF;
                ++checks;
                if (tavrin::is_ascii(p, n))
                    fail("is_ascii: high byte accepted at " + std::to_string(i) + " of " + std::to_string(n));
                p[i] = keep;
            }
        }
}

// The CPU features the kernel lists in /proc/cpuinfo, which the chooser's own
// detection must agree with: a vector kernel the CPU runs but the chooser
// passes over costs several times the speed, and no result check sees that.
std::set<std::string> cpuinfo_flags(bool &found) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            found = true;
            return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        }
    found = false;
    return {};
}

// Whether the CPU, by /proc/cpuinfo, runs an implementation.  NEON is part of
// every aarch64 processor (and under qemu-user /proc/cpuinfo is the host's).
bool cpuinfo_says_it_runs(const std::string &name, const std::set<std::string> &flags) {
    const auto has = [&](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (!flags.count(n)) return false;
        return true;
    };
    if (name == "avx2") return has({"avx2"});
    if (name == "avx512vbmi") return has({"avx2", "avx512f", "avx512bw", "avx512vbmi"});
    return true;  // neon, portable
}

template <class Fn>
void check_choice(const char *kernel, tavrin::Implementations<Fn> impls) {
    bool found = false;
    const auto flags = cpuinfo_flags(found);
    if (!found && TAVRIN_HAVE_AVX2) {
        std::printf("%s: /proc/cpuinfo has no flags line; the choice is not checked\n", kernel);
        return;
    }
    for (const auto &impl : impls) {
        ++checks;
        if (impl.runs_here() != cpuinfo_says_it_runs(impl.name, flags))
            fail(std::string(kernel) + ": the CPU detection says " + impl.name +
                 (impl.runs_here() ? " runs" : " does not run") + ", /proc/cpuinfo says otherwise");
    }
    for (const auto &impl : impls)
        if (cpuinfo_says_it_runs(impl.name, flags)) {
            ++checks;
            if (&impl != &impls.chosen())
                fail(std::string(kernel) + ": " + impls.chosen().name + " chosen where " + impl.name + " runs");
            break;
        }
}

template <class Fn>
void report(const char *kernel, tavrin::Implementations<Fn> impls) {
    std::string line = std::string(kernel) + ":";
    for (const auto &impl : impls) {
        line += std::string(" ") + impl.name;
        if (&impl == &impls.chosen()) line += " (chosen)";
        if (!impl.runs_here()) line += " (not run: this CPU lacks it)";
    }
    std::printf("%s\n", line.c_str());
}

}  // namespace

int main() {
    const Arena in_arena(8192), out_arena(8192);
    for (const auto &impl : tavrin::codon_kernels())
        if (impl.runs_here()) check_codon_kernel(impl, in_arena, out_arena);
    check_framings(in_arena, out_arena);
    for (const auto &impl : tavrin::reduce_kernels())
        if (impl.runs_here()) check_reduce_kernel(impl, in_arena, out_arena);
    check_ascii(in_arena);

    check_choice("translate", tavrin::codon_kernels());
    check_choice("reduce", tavrin::reduce_kernels());
    report("translate", tavrin::codon_kernels());
    report("reduce", tavrin::reduce_kernels());
    std::printf("ascii: portable\n");
    std::printf("%ld passed, %ld failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
