#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/staged_files.h"

namespace platform::console {

namespace {

// A half-made replacement of the key files is not left behind.
extern "C" void EndOnInterrupt(int) {
  posix::RemoveStagedFiles();
  ::_exit(2);
}

}  // namespace

void InstallInterruptHandling() {
  struct sigaction action {};
  action.sa_handler = EndOnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::sigaction(sig, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void WriteError(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace platform::console
