#pragma once

#include <string_view>

namespace platform::console {

/// Makes every signal that ends the process empty the exit clean-up room first
/// (platform/exit_cleanup.h). A console interrupt (on POSIX: SIGINT, SIGQUIT, SIGHUP, SIGTERM)
/// then ends the process at once with status 2. On POSIX every other signal that ends a process
/// by default (SIGKILL, SIGSTOP and the two real-time signals that the C library keeps for
/// itself aside) then ends it as it would have. A signal that the caller left ignored (nohup,
/// trap '' TERM) stays ignored, an interrupt too. A closed or broken standard error is made
/// harmless (SIGPIPE ignored) and a file-size limit an error of the write that passes it
/// (SIGXFSZ ignored: EFBIG).
void HandleEndingSignals();

/// Writes `text` to standard error as it is; failures are ignored.
void WriteError(std::string_view text);

}  // namespace platform::console
