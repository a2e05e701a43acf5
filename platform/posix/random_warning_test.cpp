#include "platform/posix/random_warning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform::random {
namespace {

using namespace std::chrono_literals;

TEST(BlockedReadWarning, WarnsOnceWhenWorkOutlastsTheDelay) {
  std::atomic<int> warnings = 0;
  std::atomic<bool> workDone = false;
  bool warnedWhileWorking = false;
  RunWarningAfter(
      20ms,
      [&] {
        ++warnings;
        warnedWhileWorking = !workDone;
      },
      [&] {
        std::this_thread::sleep_for(200ms);
        workDone = true;
      });
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(warnedWhileWorking);
}

// Tests of the program shorten the delay by linking their own; the library's is the real one.
TEST(BlockedReadWarning, TheProgramWaitsAMinuteBeforeWarning) {
  EXPECT_EQ(BlockedWarningDelay(), std::chrono::milliseconds(60s));
}

TEST(BlockedReadWarning, SilentAndPromptWhenWorkIsQuick) {
  std::atomic<int> warnings = 0;
  const auto start = std::chrono::steady_clock::now();
  RunWarningAfter(
      10s, [&] { ++warnings; }, [] {});
  // The timer is stopped with the work, not left to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(warnings, 0);
}

}  // namespace
}  // namespace platform::random
