#include "platform/posix/random_warning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/time_limits.h"

namespace platform::random {
namespace {

using namespace std::chrono_literals;

TEST(BlockedReadWarning, WarnsOnceWhenWorkOutlastsTheDelay) {
  std::atomic<int> warnings = 0;
  std::atomic<bool> workDone = false;
  bool warnedWhileWorking = false;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration warnedAfter{};
  RunWarningAfter(
      20ms,
      [&] {
        ++warnings;
        warnedWhileWorking = !workDone;
        warnedAfter = std::chrono::steady_clock::now() - start;
      },
      [&] {
        // The work outlasts the delay however late the timer gets its turn: it waits for the
        // warning (a hang guard aside), then goes on a while for a second one to show.
        const auto giveUp = std::chrono::steady_clock::now() + e2e::Stretched(10s);
        while (warnings == 0 && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
        workDone = true;
      });
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(warnedWhileWorking);
  EXPECT_GE(warnedAfter, 20ms);
}

// Tests of the program shorten the delay by linking their own; the library's is the real one.
TEST(BlockedReadWarning, TheProgramWaitsAMinuteBeforeWarning) {
  EXPECT_EQ(BlockedWarningDelay(), std::chrono::milliseconds(60s));
}

TEST(BlockedReadWarning, SilentAndPromptWhenWorkIsQuick) {
  std::atomic<int> warnings = 0;
  const auto start = std::chrono::steady_clock::now();
  RunWarningAfter(
      e2e::Stretched(10s), [&] { ++warnings; }, [] {});
  // The timer is stopped with the work, not left to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, e2e::Stretched(2s));
  EXPECT_EQ(warnings, 0);
}

}  // namespace
}  // namespace platform::random
