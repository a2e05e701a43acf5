# The flags our own targets are built with, as INTERFACE targets that a target takes by linking
# them (the top-level CMakeLists.txt links them into every target it defines):
#
#   pairforge::warnings    the warnings our code is held to; errors with PAIRFORGE_WERROR
#   pairforge::hardening   stack protection, fortified libc calls, PIE, full RELRO; for the exe
#                          the same where MinGW-w64 has it, and the PE's ASLR and DEP flags
#   pairforge::sanitizers  AddressSanitizer and UndefinedBehaviorSanitizer (PAIRFORGE_SANITIZE),
#                          or ThreadSanitizer (PAIRFORGE_TSAN), which can't share a build with them
#
# The flags are for GCC and Clang; another compiler builds without them.

add_library(pairforge_warnings INTERFACE)
add_library(pairforge::warnings ALIAS pairforge_warnings)
add_library(pairforge_hardening INTERFACE)
add_library(pairforge::hardening ALIAS pairforge_hardening)
add_library(pairforge_sanitizers INTERFACE)
add_library(pairforge::sanitizers ALIAS pairforge_sanitizers)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

target_compile_options(pairforge_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${PAIRFORGE_WERROR}>:-Werror>)

# Every symbol bound at start-up: the dynamic linker's lazy binding saves the vector registers on
# the stack on each first call, and they may hold key material at that moment. With RELRO the
# binding table is read-only from then on.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_link_options(pairforge_hardening INTERFACE LINKER:-z,now LINKER:-z,relro)
endif()

# The sanitizers check memory in their own way; fortified calls and the fuzzers' instrumentation
# would get in the way of theirs.
if(PAIRFORGE_SANITIZE)
  target_compile_options(pairforge_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(pairforge_sanitizers INTERFACE -fsanitize=address,undefined)
  return()
endif()
if(PAIRFORGE_TSAN)
  target_compile_options(pairforge_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(pairforge_sanitizers INTERFACE -fsanitize=thread)
  return()
endif()
if(PAIRFORGE_FUZZ)
  return()
endif()

# _FORTIFY_SOURCE checks only where the compiler optimises; a Debug build would warn instead.
# Some compilers define it already, at another level.
target_compile_options(pairforge_hardening INTERFACE
  -fstack-protector-strong
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64|i.86")
  target_compile_options(pairforge_hardening INTERFACE -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  # Return addresses signed (PAC) and indirect branch targets marked (BTI). The CPU checks the
  # marks only in a program whose every object carries the BTI property, which Debian 12's C
  # start files do not; signed returns need no such property.
  target_compile_options(pairforge_hardening INTERFACE -mbranch-protection=standard)
endif()
if(WIN32)
  # Windows probes the stack by itself. ASLR with a 64-bit address space and DEP, which
  # binutils sets by default, stated here so that they stay; no time stamp in the PE header,
  # so that the same sources link to the same exe.
  # MinGW-w64 takes the fortified calls from libssp, which the driver links when it sees the
  # flag at the link step too; the stack guard and the failure calls come from pf_platform
  # (platform/windows/stack_guard.cpp) instead of libssp, whose guard costs every start a
  # cryptographic provider's load.
  target_link_options(pairforge_hardening INTERFACE
    -fstack-protector-strong LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat LINKER:--no-insert-timestamp)
else()
  target_compile_options(pairforge_hardening INTERFACE -fstack-clash-protection -fPIE)
  target_link_options(pairforge_hardening INTERFACE -pie)
endif()
