# A build for another processor's Debian with Debian's cross compiler, its programs and tests run
# under qemu-user:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake -DBUCKET_SORT_ARCH=arm64
# BUCKET_SORT_ARCH is a Debian architecture; scripts/cross_check sets everything else up.

set(BUCKET_SORT_ARCH "" CACHE STRING "The Debian architecture to build for (arm64, s390x, ...)")
# try_compile projects read this file afresh and see the cache only through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BUCKET_SORT_ARCH)

# Per architecture: the cross compiler's GNU triplet, Debian's multiarch folder, CMake's name of
# the processor and qemu-user's.
set(cross_arm64 aarch64-linux-gnu aarch64-linux-gnu aarch64 aarch64)
set(cross_armel arm-linux-gnueabi arm-linux-gnueabi arm arm)
set(cross_armhf arm-linux-gnueabihf arm-linux-gnueabihf arm arm)
set(cross_i386 i686-linux-gnu i386-linux-gnu i686 i386)
set(cross_mips64el mips64el-linux-gnuabi64 mips64el-linux-gnuabi64 mips64 mips64el)
set(cross_ppc64el powerpc64le-linux-gnu powerpc64le-linux-gnu ppc64le ppc64le)
set(cross_riscv64 riscv64-linux-gnu riscv64-linux-gnu riscv64 riscv64)
set(cross_s390x s390x-linux-gnu s390x-linux-gnu s390x s390x)
if(NOT DEFINED cross_${BUCKET_SORT_ARCH})
  message(FATAL_ERROR "BUCKET_SORT_ARCH must be one of arm64, armel, armhf, i386, mips64el, "
    "ppc64el, riscv64 and s390x, not \"${BUCKET_SORT_ARCH}\"")
endif()
list(GET cross_${BUCKET_SORT_ARCH} 0 cross_triplet)
list(GET cross_${BUCKET_SORT_ARCH} 1 cross_multiarch)
list(GET cross_${BUCKET_SORT_ARCH} 2 cross_processor)
list(GET cross_${BUCKET_SORT_ARCH} 3 cross_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
# Debian's multiarch folders (/usr/lib/<multiarch>), where libopenmpi-dev:<arch> installs.
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_multiarch})
# The target's C library lives in /usr/<triplet>; qemu-user loads the programs' libraries from
# there, and from the multiarch folders of the host's root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${cross_qemu} -L /usr/${cross_triplet})
