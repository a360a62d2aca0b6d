# Cross builds for Linux on another processor with Debian's cross compilers,
# whose test programs run under qemu-user with the cross sysroot's loader and
# libraries:  -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake -DTAVRIN_CROSS=aarch64
# (or s390x, a big-endian one).
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_CROSS)
if(NOT TAVRIN_CROSS)
  message(FATAL_ERROR "set TAVRIN_CROSS to the processor, for instance aarch64")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TAVRIN_CROSS})
set(CMAKE_C_COMPILER ${TAVRIN_CROSS}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIN_CROSS}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_CROSS}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TAVRIN_CROSS};-L;/usr/${TAVRIN_CROSS}-linux-gnu)
