# Cross build for 32-bit big-endian MIPS (glibc) with Debian's cross compiler.
#
# The target libraries (zlib, OpenSSL, libcurl, fmt, RE2, GoogleTest and the
# header-only nlohmann-json and cpp-httplib) come from one prefix that
# tools/cross/build-sysroot.sh builds; name it with -DTANDU_CROSS_PREFIX=DIR
# or the environment variable of the same name. The C library and libstdc++
# are the cross toolchain's own, under /usr/mips-linux-gnu, which is also the
# library prefix qemu-mips needs to run what this builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(TANDU_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${TANDU_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TANDU_CROSS_TRIPLE}-g++)
set(TANDU_CROSS_LIBC_ROOT /usr/${TANDU_CROSS_TRIPLE})

if(NOT TANDU_CROSS_PREFIX AND DEFINED ENV{TANDU_CROSS_PREFIX})
  set(TANDU_CROSS_PREFIX $ENV{TANDU_CROSS_PREFIX})
endif()
if(NOT TANDU_CROSS_PREFIX)
  message(FATAL_ERROR "mips-linux-gnu: set TANDU_CROSS_PREFIX to the target library prefix "
                      "(tools/cross/build-sysroot.sh prints it)")
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TANDU_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TANDU_CROSS_PREFIX} ${TANDU_CROSS_LIBC_ROOT})
set(CMAKE_PREFIX_PATH ${TANDU_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${TANDU_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Everything but the C library is linked statically.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# Static OpenSSL uses 64-bit atomics, which 32-bit MIPS only has in libatomic;
# the standard libraries come last on the link line, after libcrypto.a.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L ${TANDU_CROSS_LIBC_ROOT})
