# Cross-builds pairforge.exe for Windows on x86-64 with Debian's MinGW-w64 (the posix thread
# model, which std::thread needs) and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PAIRFORGE_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${PAIRFORGE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PAIRFORGE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PAIRFORGE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PAIRFORGE_MINGW_TRIPLE})
# libcrypto is built outside the MinGW tree (scripts/mingw-openssl): searched below the sysroot
# only, OPENSSL_ROOT_DIR would be taken as a path inside it.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: the C and C++ runtimes and winpthreads linked in, no DLLs beside it.
# A link option of every target rather than an initial CMAKE_EXE_LINKER_FLAGS, which one given on
# the command line would replace.
add_link_options(-static)
# The static archives bring their debug sections along; a release needs none of them.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Wine runs the tests; a build without them (the Windows zip) needs none. Debian keeps the Wine
# loader off PATH, and has no preloader for it: the kernel places the loader's heap anywhere in
# the GiB above the loader, and one start in a few thousand the heap holds the page at
# 0x7ffe0000 that Wine maps for its shared user data, and Wine ends with status 1 before the
# program runs (with WINEDEBUG=err+virtual, which the test presets turn on, it says "failed to
# map the shared user data"). Under setarch -R the heap follows the loader, 47 MiB below that
# page. The end-to-end suite starts Wine the same way.
find_program(PAIRFORGE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PAIRFORGE_WINE)
  find_program(PAIRFORGE_SETARCH setarch NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PAIRFORGE_SETARCH} -R ${PAIRFORGE_WINE})
endif()
