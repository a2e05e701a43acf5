#pragma once

// The warning of a blocked first read, which only this host's source can need, and the seam
// through which a test build of the program shortens its delay.

#include <chrono>
#include <functional>
#include <string>

namespace platform::random {

/// How long the first read may block before a warning goes to standard error.
inline constexpr std::chrono::seconds kBlockedWarningDelay{60};

/// The warning shown when the system's random source has not answered in time. It names
/// kBlockedWarningDelay, also in a test build that links a shorter delay.
inline std::string BlockedWarning() {
  return "pairforge: blocked for " + std::to_string(kBlockedWarningDelay.count()) +
         " seconds waiting to read random data from the kernel\n";
}

/// How long the first read may block before it warns: kBlockedWarningDelay. Defined in a file
/// of its own so that a test build of the program can link a shorter delay in its place.
std::chrono::milliseconds BlockedWarningDelay();

/// Runs `work`; if it has not returned after `delay`, calls `warn` once (from another thread)
/// while `work` goes on. Returns once `work` has returned, and `warn` is never called after
/// this function has returned.
void RunWarningAfter(std::chrono::milliseconds delay, const std::function<void()>& warn,
                     const std::function<void()>& work);

}  // namespace platform::random
