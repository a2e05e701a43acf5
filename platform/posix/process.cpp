#include "platform/process.h"

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace platform::process {

void DisableCoreDumps() {
  // The hard limit too: nothing in the process needs to raise it again.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  // A core_pattern that pipes to a program ignores RLIMIT_CORE; this it does not.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace platform::process
