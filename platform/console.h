#pragma once

#include <string_view>

namespace platform::console {

/// Makes a console interrupt (on POSIX: SIGINT, SIGQUIT, SIGHUP, SIGTERM) end the process at
/// once with status 2, and makes a closed or broken standard error harmless (SIGPIPE ignored)
/// and a file-size limit an error of the write that passes it (SIGXFSZ ignored: EFBIG). On
/// POSIX every other signal that ends a process by default (SIGKILL, SIGSTOP and the two real-
/// time signals that the C library keeps for itself aside), and that the caller did not leave
/// ignored, removes the staged files first and then ends the process as it would have.
void InstallInterruptHandling();

/// Writes `text` to standard error as it is; failures are ignored.
void WriteError(std::string_view text);

}  // namespace platform::console
