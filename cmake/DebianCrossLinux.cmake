# What the toolchain files of the Linux cross builds share (cmake/aarch64-linux-gnu.cmake,
# cmake/s390x-linux-gnu.cmake set PAIRFORGE_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and
# PAIRFORGE_CROSS_QEMU, then include it): Debian's cross compiler for the triple, with the target's
# C library headers and start files that its packages bring; the sysroot of scripts/cross-sysroot
# (PAIRFORGE_SYSROOT, which the presets set) for OpenSSL and the run-time libraries; and qemu-user
# to run what it builds.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${PAIRFORGE_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PAIRFORGE_CROSS_TRIPLE}-g++ REQUIRED)

# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAIRFORGE_SYSROOT)
if(NOT PAIRFORGE_SYSROOT)
  message(FATAL_ERROR "PAIRFORGE_SYSROOT is not set: the presets name the sysroot that "
                      "scripts/install-deps cross builds")
endif()
if(NOT EXISTS ${PAIRFORGE_SYSROOT}/usr/include/${PAIRFORGE_CROSS_TRIPLE}/openssl/configuration.h)
  message(FATAL_ERROR "No ${PAIRFORGE_CROSS_TRIPLE} sysroot with OpenSSL at ${PAIRFORGE_SYSROOT}: "
                      "scripts/install-deps cross builds it")
endif()
set(CMAKE_SYSROOT ${PAIRFORGE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc may not be there to start a foreign program by itself: qemu is called by name, with
# the sysroot as the root it loads the program's libraries from.
find_program(PAIRFORGE_QEMU NAMES ${PAIRFORGE_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(PAIRFORGE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PAIRFORGE_QEMU} -L ${PAIRFORGE_SYSROOT})
endif()
