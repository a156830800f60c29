# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against an arm64 sysroot unpacked from Debian's
# packages by scripts/arm64-sysroot; the programs run under qemu-user.
#
# ARM64_SYSROOT (cache variable or environment) names the sysroot; the
# default is the one scripts/check makes, build/arm64/sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT ARM64_SYSROOT)
  if(DEFINED ENV{ARM64_SYSROOT})
    set(ARM64_SYSROOT "$ENV{ARM64_SYSROOT}")
  else()
    get_filename_component(ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64/sysroot" ABSOLUTE)
  endif()
endif()
get_filename_component(ARM64_SYSROOT "${ARM64_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${ARM64_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "no arm64 sysroot in ${ARM64_SYSROOT}: make it with scripts/arm64-sysroot")
endif()
set(ARM64_SYSROOT "${ARM64_SYSROOT}" CACHE PATH "the arm64 sysroot (scripts/arm64-sysroot)")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM64_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${ARM64_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and packages only from the sysroot; programs (the
# tools the build runs) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config describes the sysroot's libraries, with the sysroot put before
# the paths it reports; never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
  "${ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ARM64_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# Test programs (and GoogleTest's discovery) run under user-mode emulation,
# loading the sysroot's dynamic loader and libraries.
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64};-L;${ARM64_SYSROOT}")
