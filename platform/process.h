#pragma once

namespace platform::process {

/// Keeps a run that dies from leaving its memory, which may hold key material, anywhere: on
/// POSIX no core file for any signal from here on (RLIMIT_CORE 0), and on Linux no core handed
/// to a core_pattern program either, nor the memory to another process of the same user
/// (not dumpable); on Windows no crash dialog that offers to debug or report the process.
/// Call it first in main, before anything of the key exists. Never fails visibly: a system that
/// refuses leaves the process as it was.
void DisableCoreDumps();

}  // namespace platform::process
