#pragma once

#include <string_view>

namespace platform::console {

/// Makes a console interrupt (on POSIX: SIGINT, SIGQUIT, SIGHUP, SIGTERM) end the process at
/// once with status 2, and makes a closed or broken standard error harmless (SIGPIPE ignored)
/// and a file-size limit an error of the write that passes it (SIGXFSZ ignored: EFBIG).
void InstallInterruptHandling();

/// Writes `text` to standard error as it is; failures are ignored.
void WriteError(std::string_view text);

}  // namespace platform::console
