#include "platform/process.h"

#include <windows.h>

namespace platform::process {

// A crash ends the process at once, without the dialog that would offer to debug it or send
// its memory away, and without a message box for a missing drive or file.
void DisableCoreDumps() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace platform::process
