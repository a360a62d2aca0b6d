// Whether the x86 AVX2 kernels are compiled in.  They are chosen at run time
// (the CPU is asked once); builds with TAVRIN_PORTABLE, other compilers and
// other processors use the portable loops only.
#pragma once

#if !defined(TAVRIN_PORTABLE) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_HAVE_AVX2 1
#else
#define TAVRIN_HAVE_AVX2 0
#endif

namespace tavrin {

inline bool cpu_has_avx2() noexcept {
#if TAVRIN_HAVE_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace tavrin
