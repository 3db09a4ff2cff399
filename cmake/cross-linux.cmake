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
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_multiarch})

# The target's libraries that qemu-user runs the programs against: by default the cross
# compiler's own, in /usr/<triplet>. BUCKET_SORT_TARGET_ROOT names a folder that holds the
# target's Debian packages unpacked instead (dpkg -x), a root of one release of the C library and
# the rest, as scripts/cross_check makes it; Open MPI is then looked for there too. A root is
# needed wherever the host holds multiarch libraries of the target (libc6:<arch>), which the
# cross compiler's loader would otherwise take for its own.
set(BUCKET_SORT_TARGET_ROOT "" CACHE PATH "The target's Debian packages, unpacked (optional)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BUCKET_SORT_TARGET_ROOT)
if(BUCKET_SORT_TARGET_ROOT)
  set(target_root ${BUCKET_SORT_TARGET_ROOT})
else()
  set(target_root /usr/${cross_triplet})
endif()
if(BUCKET_SORT_ARCH STREQUAL "i386" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # An x86-64 kernel runs 32-bit x86 programs itself, as every x86-64 Linux does, and qemu-user
  # 7.2's i386 target starts no thread here (a bare pthread_create hangs): the tests run through
  # the target's own loader instead, and the programs they start through the machine's
  # (/lib/ld-linux.so.2, Debian's libc6-i386).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${target_root}/lib/ld-linux.so.2 --library-path
    ${target_root}/lib/${cross_multiarch}:${target_root}/usr/lib/${cross_multiarch}:${target_root}/lib)
else()
  # Named for the tests, which skip what qemu-user cannot give.
  set(BUCKET_SORT_QEMU qemu-${cross_qemu})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUCKET_SORT_QEMU} -L ${target_root})
endif()
if(BUCKET_SORT_TARGET_ROOT)
  set(target_libraries ${BUCKET_SORT_TARGET_ROOT}/usr/lib/${cross_multiarch})
  if(EXISTS ${target_libraries}/openmpi/lib/libmpi.so)
    # Open MPI's wrapper, mpicxx, is the host's and names the host's folders: the target's
    # library and headers are given instead, without the C++ bindings, which the programs do not
    # use. The library's own dependencies are found at link time in the root.
    set(MPI_CXX_SKIP_MPICXX ON CACHE BOOL "")
    set(MPI_CXX_LIB_NAMES mpi CACHE STRING "")
    set(MPI_mpi_LIBRARY ${target_libraries}/openmpi/lib/libmpi.so CACHE FILEPATH "")
    set(MPI_CXX_COMPILER_INCLUDE_DIRS ${target_libraries}/openmpi/include CACHE STRING "")
    set(MPI_CXX_LINK_FLAGS
      "-Wl,-rpath-link,${target_libraries}:${BUCKET_SORT_TARGET_ROOT}/lib/${cross_multiarch}"
      CACHE STRING "")
  endif()
endif()

# The packages that cpack makes are for the target too: Debian's name of its architecture, and
# rpm's, which cpack hands to rpmbuild --target.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BUCKET_SORT_ARCH})
set(rpm_architectures arm64=aarch64 armel=armv5tel armhf=armv7hl i386=i686 mips64el=mips64el
  ppc64el=ppc64le riscv64=riscv64 s390x=s390x)
list(FILTER rpm_architectures INCLUDE REGEX "^${BUCKET_SORT_ARCH}=")
string(REGEX REPLACE "^[^=]*=" "" CPACK_RPM_PACKAGE_ARCHITECTURE "${rpm_architectures}")
