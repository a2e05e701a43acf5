#include "platform/windows/stack_guard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>

namespace platform::windows {
namespace {

// This binary takes the guard from pf_platform as the tool does; the seed runs before main.
TEST(StackGuard, SeededFromTheSystemGenerator) {
  EXPECT_NE(__stack_chk_guard, kTerminatorGuard) << "the guard was never seeded";
  EXPECT_NE(__stack_chk_guard, 0u);
}

constexpr int kOverrun = static_cast<int>(STATUS_STACK_BUFFER_OVERRUN);

// Writes `count` bytes into an array of 8 on its own stack: past its end, over the guard's copy.
__attribute__((noinline)) void Overrun(std::size_t count) {
  char bytes[8];
  volatile char* to = bytes;  // so that the compiler neither drops nor bounds the writes
  for (std::size_t i = 0; i < count; ++i) to[i] = 'x';
}

TEST(StackGuard, AnOverwrittenStackEndsTheProcessAtOnce) {
  Overrun(sizeof(char[8]));  // within bounds: returns
  EXPECT_EXIT(Overrun(64), ::testing::ExitedWithCode(kOverrun),
              "^\\*\\*\\* stack smashing detected \\*\\*\\*: terminated\n$");
  EXPECT_EXIT(__stack_chk_fail(), ::testing::ExitedWithCode(kOverrun),
              "^\\*\\*\\* stack smashing detected \\*\\*\\*: terminated\n$");
}

TEST(StackGuard, AFortifiedCallPastItsBufferEndsTheProcessAtOnce) {
  EXPECT_EXIT(__chk_fail(), ::testing::ExitedWithCode(kOverrun),
              "^\\*\\*\\* buffer overflow detected \\*\\*\\*: terminated\n$");
}

}  // namespace
}  // namespace platform::windows
