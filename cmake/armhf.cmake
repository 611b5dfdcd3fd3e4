# Cross build for 32-bit ARM boards (Debian armhf) with Debian's cross compiler.
# The target's libraries come from a root of unpacked armhf packages, named by
# TAVIK_ARMHF_ROOT (scripts/armhf.sh makes it); the compiler keeps its own libc
# and libstdc++. Code generators (protoc, the gRPC plugin) run on the host, and
# target programs run on the host under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT TAVIK_ARMHF_ROOT)
  set(TAVIK_ARMHF_ROOT "$ENV{TAVIK_ARMHF_ROOT}")
endif()
if(NOT TAVIK_ARMHF_ROOT OR NOT EXISTS "${TAVIK_ARMHF_ROOT}/usr/include")
  message(FATAL_ERROR "TAVIK_ARMHF_ROOT must name the unpacked armhf libraries (scripts/armhf.sh makes them)")
endif()
set(TAVIK_ARMHF_ROOT "${TAVIK_ARMHF_ROOT}" CACHE PATH "unpacked armhf packages the build links against")
# try_compile projects read this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVIK_ARMHF_ROOT)

set(CMAKE_FIND_ROOT_PATH "${TAVIK_ARMHF_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${TAVIK_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${TAVIK_ARMHF_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVIK_ARMHF_ROOT}")

# Headers that differ by architecture (openssl's configuration) sit in the
# multiarch directory, which the cross compiler knows only in its own root.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${TAVIK_ARMHF_ROOT}/usr/include/arm-linux-gnueabihf")
# Notes that code built by older compilers passes some arguments differently:
# everything here is built by this one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Libraries pulled in by other libraries are looked up in the root as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TAVIK_ARMHF_ROOT}/lib/arm-linux-gnueabihf -Wl,-rpath-link,${TAVIK_ARMHF_ROOT}/usr/lib/arm-linux-gnueabihf")

# CTest (and test discovery) run the target's programs through this.
find_program(TAVIK_QEMU_ARM qemu-arm-static)
if(TAVIK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TAVIK_QEMU_ARM};-L;${TAVIK_ARMHF_ROOT}")
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
