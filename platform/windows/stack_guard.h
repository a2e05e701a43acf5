#pragma once

// The stack protector's guard and its two failure calls, which the compiler's code refers to by
// these names, in place of libssp's: libssp seeds its guard through CryptAcquireContext, which
// loads a cryptographic provider (rsaenh.dll, and under Wine CRYPT32, USER32 and GDI32 with
// it) into every start of the program, a usage error's included.

#include <cstdint>

extern "C" {
/// Compared at each protected function's return with the copy it put on its stack.
extern std::uintptr_t __stack_chk_guard;
/// A protected function found its copy of the guard changed: the stack was overwritten.
[[noreturn]] void __stack_chk_fail();
/// A fortified C library call (memcpy and the like) was asked to write past its buffer.
[[noreturn]] void __chk_fail();
}

namespace platform::windows {

/// The guard until it is seeded, and for good should the system's generator fail: a terminator
/// canary, whose zero, line feed and 0xff bytes end the string copies that could overwrite it.
inline constexpr std::uintptr_t kTerminatorGuard = 0xff0a0000;

}  // namespace platform::windows
