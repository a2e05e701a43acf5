# Cross-builds pairforge for Linux on arm64 with Debian's g++-aarch64-linux-gnu and runs what it
# builds under qemu-aarch64 (cmake/DebianCrossLinux.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PAIRFORGE_CROSS_TRIPLE aarch64-linux-gnu)
set(PAIRFORGE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCrossLinux.cmake)
