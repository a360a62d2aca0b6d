# Release builds with zig's clang for Linux on x86-64 or aarch64, linked
# against glibc 2.17's symbol versions with libc++ built in: wheels that
# install on any Linux with glibc 2.17 or newer.  make wheels passes
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-linux.cmake -DTAVRIN_ZIG_ARCH=aarch64
# and puts the zig executable in the environment as TAVRIN_ZIG.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_ZIG_ARCH)
if(NOT TAVRIN_ZIG_ARCH)
  message(FATAL_ERROR "set TAVRIN_ZIG_ARCH to x86_64 or aarch64")
endif()
# zig reads the glibc version from the target triple.
set(TAVRIN_GLIBC 2.17)
set(CMAKE_C_COMPILER_TARGET ${TAVRIN_ZIG_ARCH}-linux-gnu.${TAVRIN_GLIBC})
set(CMAKE_CXX_COMPILER_TARGET ${TAVRIN_ZIG_ARCH}-linux-gnu.${TAVRIN_GLIBC})

cmake_host_system_information(RESULT _host_arch QUERY OS_PLATFORM)
if(NOT _host_arch STREQUAL TAVRIN_ZIG_ARCH)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${TAVRIN_ZIG_ARCH})
endif()

set(_zig ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig)
set(CMAKE_C_COMPILER ${_zig}/cc)
set(CMAKE_CXX_COMPILER ${_zig}/c++)
set(CMAKE_AR ${_zig}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zig}/ranlib CACHE FILEPATH "")

# Symbols bound at first use, as the platform's own toolchains do: an import
# into another Python version then fails on the module's version check, not
# on a symbol that interpreter lacks.  -s: the wheel carries no symbol tables.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,lazy -s")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,lazy -s")

# zig builds libc++ from source for each way it is linked (optimisation,
# link-time optimisation, position-independent code), minutes each.  The
# configure-time checks (the compiler's ABI, pybind11's -flto test) build
# static libraries, which link nothing: only the modules' own link builds it.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
