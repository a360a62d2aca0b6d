// Which vector kernels this build has, and the one chooser that picks among
// them.  x86-64 builds carry AVX2 kernels (and AVX-512 VBMI for translation),
// used when the CPU and OS report those features (asked once, at load);
// aarch64 builds carry NEON kernels, which every such processor runs.
// TAVRIN_PORTABLE, other compilers and other processors get the portable
// loops only.
#pragma once

#include <cstddef>

#if !defined(TAVRIN_PORTABLE) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_HAVE_AVX2 1
#else
#define TAVRIN_HAVE_AVX2 0
#endif

#if !defined(TAVRIN_PORTABLE) && defined(__aarch64__) && defined(__ARM_NEON)
#define TAVRIN_HAVE_NEON 1
#else
#define TAVRIN_HAVE_NEON 0
#endif

// Code between TAVRIN_TARGET_BEGIN("avx2") and TAVRIN_TARGET_END is compiled
// for those features; the rest of the file, and every header included before
// it, for the baseline.  Whole files are never built with -mavx2 and the like,
// so no inline function that other files share can carry vector instructions.
#define TAVRIN_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TAVRIN_TARGET_BEGIN(features) \
    TAVRIN_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TAVRIN_TARGET_END TAVRIN_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define TAVRIN_TARGET_BEGIN(features) TAVRIN_PRAGMA(GCC push_options) TAVRIN_PRAGMA(GCC target(features))
#define TAVRIN_TARGET_END TAVRIN_PRAGMA(GCC pop_options)
#endif

namespace tavrin {

// One implementation of a kernel: its name, its entry and whether this CPU
// can run it.
template <class Fn>
struct Implementation {
    const char *name;
    Fn run;
    bool (*runs_here)() noexcept;
};

// Every implementation of one kernel that this build has, best first; the
// last is always the portable one.
template <class Fn>
struct Implementations {
    const Implementation<Fn> *first;
    std::size_t count;

    const Implementation<Fn> *begin() const noexcept { return first; }
    const Implementation<Fn> *end() const noexcept { return first + count; }

    // The best one this CPU runs.
    const Implementation<Fn> &chosen() const noexcept {
        for (const auto &impl : *this)
            if (impl.runs_here()) return impl;
        return first[count - 1];
    }
};

template <class Fn, std::size_t N>
constexpr Implementations<Fn> implementations(const Implementation<Fn> (&list)[N]) noexcept {
    return {list, N};
}

inline bool runs_everywhere() noexcept { return true; }

#if TAVRIN_HAVE_AVX2
// AVX2, with the OS saving the YMM registers (cpu_features.cpp).
bool cpu_has_avx2() noexcept;
// The byte permutes of VBMI, with the rest of AVX-512 needed beside them and
// the OS saving the ZMM and opmask registers.
bool cpu_has_avx512vbmi() noexcept;
#endif

}  // namespace tavrin
