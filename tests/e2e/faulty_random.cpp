// Linked into the test copy of pairforge, never into the program itself: a getrandom that fails,
// blocks, is interrupted, reads short, answers with nothing or is stuck on request (and shows what
// it hands out to the secret scan), and a short delay before the blocked-read warning. The
// program's own random source code runs unchanged above it. The settings are environment variables,
// so each case states its fault on its command line:
//
//   PAIRFORGE_FAULT_FAIL_FROM=n       calls from the n-th on (0 is the first) fail ...
//   PAIRFORGE_FAULT_ERRNO=e           ... with this errno (default EIO)
//   PAIRFORGE_FAULT_BLOCK_MS=t        the first call finds the source unready (EAGAIN on a
//                                     non-blocking read); the blocking read then takes t ms
//   PAIRFORGE_FAULT_EINTR=1           every call is interrupted once before it is served
//   PAIRFORGE_FAULT_MAX_BYTES=k       no call returns more than k bytes
//   PAIRFORGE_FAULT_EMPTY_FROM=n      calls from the n-th on return no bytes at all (0) ...
//   PAIRFORGE_FAULT_EMPTY_CALLS=c     ... c of them (default: every one)
//   PAIRFORGE_FAULT_ZEROS=1           every call that succeeds gives zero bytes (a stuck source)
//   PAIRFORGE_FAULT_WARNING_DELAY_MS  replaces the 60 seconds before the warning

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/posix/random_warning.h"
#include "secret_scan.h"

namespace {

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

long calls = 0;
bool interrupted = false;

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (Setting("PAIRFORGE_FAULT_EINTR", 0) != 0 && !interrupted) {
    interrupted = true;
    errno = EINTR;
    return -1;
  }
  interrupted = false;
  const long call = calls++;
  const long blockMs = Setting("PAIRFORGE_FAULT_BLOCK_MS", -1);
  if (blockMs >= 0 && call == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (blockMs >= 0 && call == 1) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
  const long failFrom = Setting("PAIRFORGE_FAULT_FAIL_FROM", -1);
  if (failFrom >= 0 && call >= failFrom) {
    errno = static_cast<int>(Setting("PAIRFORGE_FAULT_ERRNO", EIO));
    return -1;
  }
  const long emptyFrom = Setting("PAIRFORGE_FAULT_EMPTY_FROM", -1);
  const long emptyCalls = Setting("PAIRFORGE_FAULT_EMPTY_CALLS", -1);
  if (emptyFrom >= 0 && call >= emptyFrom && (emptyCalls < 0 || call < emptyFrom + emptyCalls)) {
    return 0;
  }
  const long maxBytes = Setting("PAIRFORGE_FAULT_MAX_BYTES", 0);
  if (maxBytes > 0 && length > static_cast<size_t>(maxBytes)) {
    length = static_cast<size_t>(maxBytes);
  }
  if (Setting("PAIRFORGE_FAULT_ZEROS", 0) != 0) {
    std::memset(buffer, 0, length);
    return static_cast<ssize_t>(length);
  }
  const long got = ::syscall(SYS_getrandom, buffer, length, flags);
  if (got > 0) secret_scan::RememberDraw(buffer, static_cast<std::size_t>(got));
  return got;
}

namespace platform::random {

std::chrono::milliseconds BlockedWarningDelay() {
  const long ms = Setting("PAIRFORGE_FAULT_WARNING_DELAY_MS", -1);
  return ms >= 0 ? std::chrono::milliseconds(ms) : kBlockedWarningDelay;
}

}  // namespace platform::random
