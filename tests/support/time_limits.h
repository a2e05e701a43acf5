#pragma once

// The time limits of the tests. Each one guards against a hang, or gives a slow moment room to
// pass (a timer firing, a process reaching a point), never measures speed: the benchmark does
// that. They are written for an optimised build and stretched here for slower builds and tools,
// so that a loaded machine with few cores passes them as an idle one does.

#include <chrono>

#ifndef PAIRFORGE_TEST_SLOWDOWN
#error "PAIRFORGE_TEST_SLOWDOWN comes from pf_time_limits (cmake/Testing.cmake)"
#endif

namespace e2e {

// How many times longer than in an optimised build a program of this build takes (set by the
// build: the sanitizers make it several times slower).
inline constexpr int kSlowdown = PAIRFORGE_TEST_SLOWDOWN;

// What runs the program under test, on top of the build's own pace.
enum class Pace {
  kNative = 1,
  kMemcheck = 10,  // Valgrind's memcheck: some ten times slower again
};

// `limit`, written for an optimised build run natively, for this build at `pace`.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Stretched(std::chrono::duration<Rep, Period> limit,
                                                       Pace pace = Pace::kNative) {
  return limit * kSlowdown * static_cast<int>(pace);
}

}  // namespace e2e
