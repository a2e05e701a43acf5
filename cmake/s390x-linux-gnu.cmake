# Cross-builds pairforge for Linux on s390x, a big-endian machine, with Debian's
# g++-s390x-linux-gnu and runs what it builds under qemu-s390x (cmake/DebianCrossLinux.cmake).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PAIRFORGE_CROSS_TRIPLE s390x-linux-gnu)
set(PAIRFORGE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCrossLinux.cmake)
