#include "platform/windows/stack_guard.h"

#include <windows.h>
// Needs windows.h before it.
#include <ntsecapi.h>

// No guard of their own in these: the first changes the guard, the others run on a stack that
// is known to be overwritten.
#define PF_UNGUARDED __attribute__((no_stack_protector))

namespace {

// Says what went wrong on standard error, then ends the process by Windows' own fail-fast
// (__fastfail: interrupt 0x29, since Windows 8, which no exception handler can catch), with
// STATUS_STACK_BUFFER_OVERRUN; should the interrupt ever return, with that status directly.
[[noreturn]] PF_UNGUARDED void FailFast(const char* text, DWORD size, unsigned code) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, size, &written, nullptr);
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
  __builtin_unreachable();
}

// Before the program's own static constructors, so that only the C runtime's start-up code has
// run with the terminator guard. The value comes from the system's generator in ADVAPI32, which
// needs no provider loaded.
__attribute__((constructor(101))) PF_UNGUARDED void SeedGuard() {
  std::uintptr_t seed = 0;
  if (RtlGenRandom(&seed, sizeof seed) && seed != 0) __stack_chk_guard = seed;
}

}  // namespace

extern "C" {

std::uintptr_t __stack_chk_guard = platform::windows::kTerminatorGuard;

PF_UNGUARDED void __stack_chk_fail() {
  static constexpr char kText[] = "*** stack smashing detected ***: terminated\n";
  FailFast(kText, sizeof kText - 1, FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

PF_UNGUARDED void __chk_fail() {
  static constexpr char kText[] = "*** buffer overflow detected ***: terminated\n";
  FailFast(kText, sizeof kText - 1, FAST_FAIL_RANGE_CHECK_FAILURE);
}

}  // extern "C"
