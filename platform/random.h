#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/error.h"

namespace platform::random {

/// How long the first read may block before a warning goes to standard error.
inline constexpr std::chrono::seconds kBlockedWarningDelay{60};

/// The warning shown when the system's random source has not answered in time.
inline constexpr char kBlockedWarning[] =
    "pairforge: blocked for 60 seconds waiting to read random data from the kernel\n";

/// How long Fill lets the first read block before it warns: kBlockedWarningDelay. Defined in a
/// file of its own so that a test build of the program can link a shorter delay in its place.
std::chrono::milliseconds BlockedWarningDelay();

/// Fills `out` from the operating system's cryptographically secure random source, never from
/// a weaker fallback. A source that is not ready yet is waited for; the first read of the
/// process warns once on standard error (no log prefix) if it blocks for
/// BlockedWarningDelay(). Fails with "<system call>: <message>". The source is read in blocks
/// of kBlockSize: every byte is wiped from the block as it is handed out, and what is left of
/// the last block when the process exits; a failed read leaves nothing in it.
Result<> Fill(std::span<std::uint8_t> out);

/// How many bytes Fill reads from the system at a time.
inline constexpr std::size_t kBlockSize = 4096;

/// Fills all of `out` straight from the system's source, with the waiting, warning and errors
/// that Fill describes: the one implementation file per system. Fill's blocks come from here.
Result<> ReadSource(std::span<std::uint8_t> out);

/// Runs `work`; if it has not returned after `delay`, calls `warn` once (from another thread)
/// while `work` goes on. Returns once `work` has returned, and `warn` is never called after
/// this function has returned.
void RunWarningAfter(std::chrono::milliseconds delay, const std::function<void()>& warn,
                     const std::function<void()>& work);

}  // namespace platform::random
