# Cross-compiling for the board's processor (32-bit ARM, hard float) with Debian's cross toolchain
# (g++-arm-linux-gnueabihf). Libraries come from Debian's :armhf packages in the multiarch tree;
# binaries built for the build machine's own use, tests included, run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# libc6:armhf puts the dynamic loader at /lib/ld-linux-armhf.so.3, so qemu-arm needs no prefix.
find_program(PELKO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELKO_QEMU_ARM})

# Programs (protoc-like tools, pkg-config) from the build machine; headers, libraries and CMake
# packages only from the armhf side.
set(CMAKE_FIND_ROOT_PATH /usr/${CMAKE_LIBRARY_ARCHITECTURE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)
