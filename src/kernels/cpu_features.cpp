// What the x86-64 CPU and its OS let the vector kernels use, read straight
// from cpuid and xgetbv.  The compiler's __builtin_cpu_supports is not used:
// it depends on the compiler runtime's own start-up code, and with some
// toolchains (zig's, which builds the release wheels) it reports no features
// at all, which would silently leave every CPU on the portable loops.
#include "kernels/dispatch.hpp"

#if TAVRIN_HAVE_AVX2
#include <cpuid.h>

#include <cstdint>

namespace tavrin {
namespace {

struct Features {
    bool avx2 = false;
    bool avx512vbmi = false;
};

// The register state the OS saves on a context switch (XCR0).  Only valid
// once cpuid has said OSXSAVE; the encoding keeps it free of -mxsave.
std::uint64_t xcr0() noexcept {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

Features detect() noexcept {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 7) return f;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool osxsave = (ecx >> 27) & 1, avx = (ecx >> 28) & 1;
    if (!osxsave || !avx) return f;
    const std::uint64_t state = xcr0();
    constexpr std::uint64_t XMM_YMM = 0x6;        // SSE and AVX halves
    constexpr std::uint64_t OPMASK_ZMM = 0xE0;    // k0-k7, upper ZMM0-15, ZMM16-31
    if ((state & XMM_YMM) != XMM_YMM) return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = (ebx >> 5) & 1;
    const bool avx512f = (ebx >> 16) & 1, avx512bw = (ebx >> 30) & 1, vbmi = (ecx >> 1) & 1;
    f.avx512vbmi = f.avx2 && avx512f && avx512bw && vbmi && (state & OPMASK_ZMM) == OPMASK_ZMM;
    return f;
}

const Features &features() noexcept {
    static const Features f = detect();
    return f;
}

}  // namespace

bool cpu_has_avx2() noexcept { return features().avx2; }
bool cpu_has_avx512vbmi() noexcept { return features().avx512vbmi; }

}  // namespace tavrin
#endif
