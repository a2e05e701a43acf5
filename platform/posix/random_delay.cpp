// Alone in its file: a test build links its own BlockedWarningDelay instead of this one.

#include "platform/posix/random_warning.h"

namespace platform::random {

std::chrono::milliseconds BlockedWarningDelay() { return kBlockedWarningDelay; }

}  // namespace platform::random
