#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exit_cleanup.h"

namespace platform::console {

namespace {

// A half-made replacement of the key files is not left behind.
extern "C" void EndOnInterrupt(int) {
  exit_cleanup::RemoveAll();
  ::_exit(2);
}

// What each of the other signals did before, given back once the staged files are gone.
struct sigaction before[NSIG];

// Every other signal that ends the process by default removes the staged files and then does
// what it did before, raised again: the process ends by that signal, as if it had not been
// caught (or a sanitizer's handler reports it). The first process of a pid namespace (a
// container's, or under unshare -p) is the one the kernel never ends by a default action: the
// run ends by itself then, as an interrupt ends it, rather than go on without its files.
extern "C" void EndAsBefore(int sig) {
  exit_cleanup::RemoveAll();
  ::sigaction(sig, &before[sig], nullptr);
  ::raise(sig);
  // Blocked while its handler runs: delivered here, and ends the process unless discarded.
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
  ::_exit(2);
}

// The signals whose default action ends the process, SIGKILL and SIGSTOP aside, and besides the
// console's four and those ignored below.
constexpr int kEnding[] = {
    SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

void Catch(int sig) {
  struct sigaction action {};
  action.sa_handler = EndAsBefore;
  // Nothing else runs while the files go.
  sigfillset(&action.sa_mask);
  if (::sigaction(sig, nullptr, &before[sig]) != 0) return;
  // A signal that the caller left ignored (nohup, for example) ends nothing.
  if (before[sig].sa_handler == SIG_IGN) return;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void HandleEndingSignals() {
  struct sigaction action {};
  action.sa_handler = EndOnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    struct sigaction was {};
    // An interrupt that the caller left ignored (nohup, trap '' TERM) stays ignored: it is the
    // default handling this process was given.
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  for (int sig : kEnding) Catch(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) Catch(sig);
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
