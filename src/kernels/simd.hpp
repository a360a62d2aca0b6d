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

#include <cstddef>
#include <cstdint>

namespace tavrin {

// The AVX2 kernel when this build has it and the CPU runs it, else the
// portable one.  Called once per kernel, when the module is loaded.
template <class Kernel>
Kernel choose_kernel(Kernel portable, [[maybe_unused]] Kernel avx2) noexcept {
#if TAVRIN_HAVE_AVX2
    __builtin_cpu_init();
    if (avx2 != nullptr && __builtin_cpu_supports("avx2")) return avx2;
#endif
    return portable;
}

}  // namespace tavrin

#if TAVRIN_HAVE_AVX2
#define TAVRIN_AVX2_KERNEL(name) (&name)
#else
#define TAVRIN_AVX2_KERNEL(name) nullptr
#endif
