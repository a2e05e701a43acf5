/*
 * Runs one program in a forked child and reports how it ended and what it wrote. What the child
 * needs is built before the fork; the child then sets up its streams, directory, limits and user
 * and calls execve. Two channels carry its output, and a third, a close-on-exec pipe, carries the
 * errno of a failed set-up or execve, or closes empty when the program starts. The parent closes
 * its copies of the write ends, hands a traced child to the tracer, polls until each stream has
 * ended or the time is up, then reaps an untraced child and fills the Outcome.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/emulation.h"

namespace e2e {

namespace {

Outcome StartFailure(const std::string& what, int error) {
  Outcome outcome;
  outcome.startError = what + ": " + std::strerror(error);
  return outcome;
}

// Close-on-exec from the start: another thread forking meanwhile must not inherit them.
bool MakePipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

constexpr std::chrono::milliseconds kInterruptPoll{10};

// A new pseudo-terminal: fds[0] its master side, fds[1] its slave, a terminal.
bool OpenTerminal(int fds[2]) {
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0) return false;
  const char* name =
      ::grantpt(fds[0]) == 0 && ::unlockpt(fds[0]) == 0 ? ::ptsname(fds[0]) : nullptr;
  fds[1] = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  // Wide enough that no line of ours wraps.
  const winsize size{.ws_row = 25, .ws_col = 500, .ws_xpixel = 0, .ws_ypixel = 0};
  if (fds[1] >= 0 && ::ioctl(fds[0], TIOCSWINSZ, &size) == 0) return true;
  if (fds[1] >= 0) ::close(fds[1]);
  ::close(fds[0]);
  return false;
}

// Writes into the pipe `fd` until it holds no more; returns how much went in.
std::size_t Fill(int fd) {
  // Non-blocking, so that the write that finds the pipe full fails instead of waiting. The flags
  // are put back afterwards because they belong to the open pipe end, which the child shares after
  // fork, and its own writes must wait.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '.');
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

// Everything the pipe `fd` holds now.
std::string Drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buf[4096];
  ssize_t n;
  // Ends at the end of file or, if some process still holds the write end, at EAGAIN; only an
  // interrupted read is tried again.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The descriptor the child gets as standard error when it is not collected; -1 for none.
int UncollectedErrorStream(ErrorStream to) {
  switch (to) {
    case ErrorStream::kFullDevice:
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    case ErrorStream::kBrokenPipe: {
      int fds[2];
      if (!MakePipe(fds)) return -1;
      ::close(fds[0]);
      return fds[1];
    }
    default:
      return -1;
  }
}

// The pointers reach into `strings`, which must outlive them unchanged. The null at the end is
// what execve stops at; an empty list gives just that null.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

#if defined(__linux__)
// Running as root, a wrong project path (an empty one means /static/keystore) would write into
// the host. In a mount namespace of its own the child sees every file system read-only except
// its case's tree. Where that is refused the child runs unconfined; the tests still look for a
// stray /static afterwards.
void ConfineWritesTo(const char* root) {
  if (root == nullptr || ::geteuid() != 0) return;
  if (::unshare(CLONE_NEWNS) != 0) return;
  // Private first, so that the mounts below don't spread back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  // Bound onto itself, the tree becomes a mount of its own, which the read-only remount of /
  // leaves writable.
  if (::mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) != 0) return;
  ::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
}

// Stops the child for the parent, which is to trace it from its first instruction on.
int AwaitTracer() {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return errno;
  return ::raise(SIGSTOP) == 0 ? 0 : errno;
}
#else
void ConfineWritesTo(const char*) {}
// Elsewhere than on Linux a traced run ends as a start failure with this error.
int AwaitTracer() { return ENOSYS; }
#endif

}  // namespace

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  // A timed-out run can also carry the signal that killed it, so the time limit has to be asked
  // about before the signal.
  if (!outcome.startError.empty()) {
    os << "not started: " << outcome.startError;
  } else if (outcome.timedOut) {
    os << "timed out";
  } else if (outcome.exited) {
    os << "exit status " << outcome.status;
  } else {
    os << "killed by signal " << outcome.signal;
  }
  return os << "\n  stdout: \"" << outcome.out << "\"\n  stderr: \"" << outcome.err << "\"";
}

bool HasEnded(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 while the child still runs, and only si_pid
  // tells the two apart. WNOWAIT leaves the status for RunChild's waitpid.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

Outcome RunChild(const Invocation& invocation) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> command;
  const std::string file = EmulatedCommand(invocation.executable, invocation.argv,
                                           invocation.identity.has_value(), command);
  std::vector<char*> argv = Pointers(command);
  std::vector<char*> envp = Pointers(invocation.env);
  const char* path = file.c_str();
  const char* cwd = invocation.cwd.empty() ? nullptr : invocation.cwd.c_str();
  const char* root = invocation.writableRoot.empty() ? nullptr : invocation.writableRoot.c_str();
  const mode_t mask = invocation.umask;
  const bool removeCwd = invocation.removeCwd;
  const std::optional<Identity> identity = invocation.identity;
  const ErrorStream errorStream = invocation.errorStream;
  const std::vector<std::pair<int, rlim_t>> limits = invocation.limits;
  const bool traced = static_cast<bool>(invocation.tracer);

  int out[2], err[2], execStatus[2];
  if (!MakePipe(out) || !MakePipe(execStatus)) return StartFailure("pipe", errno);
  if (errorStream == ErrorStream::kTerminal) {
    if (!OpenTerminal(err)) return StartFailure("pseudo-terminal", errno);
  } else if (!MakePipe(err)) {
    return StartFailure("pipe", errno);
  }
  const bool fullPipe = errorStream == ErrorStream::kFullPipe;
  const std::size_t prefilled = fullPipe ? Fill(err[1]) : 0;
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return StartFailure("open /dev/null", errno);
  // -1 is also the plain answer for the kinds that need no descriptor here, so the check below
  // asks for the kind too.
  const int otherErr = UncollectedErrorStream(errorStream);
  if (otherErr < 0 &&
      (errorStream == ErrorStream::kFullDevice || errorStream == ErrorStream::kBrokenPipe)) {
    return StartFailure("standard error for the child", errno);
  }

  const pid_t pid = ::fork();
  if (pid < 0) return StartFailure("fork", errno);
  // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 outlast execve while the
  // originals close.
  if (pid == 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (errorStream == ErrorStream::kCollected || errorStream == ErrorStream::kFullPipe ||
        errorStream == ErrorStream::kTerminal) {
      ::dup2(err[1], STDERR_FILENO);
    } else if (otherErr >= 0) {
      ::dup2(otherErr, STDERR_FILENO);
    } else {
      ::close(STDERR_FILENO);
    }
    // The first failure stays here and skips each later set-up step, execve included.
    int error = 0;
    if (cwd != nullptr && ::chdir(cwd) != 0) error = errno;
    if (error == 0 && removeCwd && ::rmdir(cwd) != 0) error = errno;
    for (const auto& [resource, value] : limits) {
      const rlimit limit{value, value};
      if (error == 0 && ::setrlimit(resource, &limit) != 0) error = errno;
    }
    if (error == 0) {
      ::umask(mask);
      ConfineWritesTo(root);
      // The user goes last: without root, setgroups and setgid would be refused. ConfineWritesTo
      // comes before for the same reason.
      if (identity && (::setgroups(0, nullptr) != 0 || ::setgid(identity->gid) != 0 ||
                       ::setuid(identity->uid) != 0)) {
        error = errno;
      }
    }
    if (error == 0 && traced) error = AwaitTracer();
    if (error == 0) {
      ::execve(path, argv.data(), envp.data());
      error = errno;
    }
    // The parent reads this only when execve failed: on success the pipe closes on exec.
    if (::write(execStatus[1], &error, sizeof error) < 0) {
    }
    ::_exit(127);
  }
  // While the parent held a write end, the reads below would never see the end of that stream.
  for (int fd : {out[1], err[1], execStatus[1], devNull, otherErr}) {
    if (fd >= 0) ::close(fd);
  }
  if (invocation.onStart) invocation.onStart(pid);
  int waitStatus = 0;
  // The tracer has waited for the child itself, so waitpid is skipped further down.
  if (traced) waitStatus = invocation.tracer(pid);

  Outcome outcome;
  std::string execError;
  std::string* sinks[] = {&outcome.out, &outcome.err, &execError};
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {execStatus[0], POLLIN, 0}};
  int open = 3;
  if (fullPipe) {
    fds[1].fd = -1;  // left full until the end
    --open;
  }
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + invocation.timeout;
  // Waits for the streams to end, not for the child: a process it left behind with its output open
  // keeps this going until the deadline.
  while (open > 0) {
    if (invocation.interruptWhen && !interrupted && invocation.interruptWhen()) {
      ::kill(pid, invocation.interruptSignal);
      interrupted = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      outcome.timedOut = true;
      break;
    }
    if (invocation.interruptWhen && !interrupted) left = std::min(left, kInterruptPoll);
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return StartFailure("poll", errno);
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // Linux answers EIO on a terminal's master once the slave is closed, which counts as the end
      // just as 0 does; an interrupted read is left to the next round.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  while (!traced && ::waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) return StartFailure("waitpid", errno);
  }
  if (fullPipe) {
    // Read only now that the child is gone. With 65536 bytes filled in before and 65546 drained,
    // the program wrote the last 10.
    const std::string all = Drain(err[0]);
    if (all.size() > prefilled) outcome.err = all.substr(prefilled);
    ::close(err[0]);
  }
  // Only a child that failed before or at execve writes here; a started program leaves it empty.
  if (execError.size() == sizeof(int)) {
    int error;
    std::memcpy(&error, execError.data(), sizeof error);
    return StartFailure("cannot start " + invocation.executable, error);
  }
  if (WIFEXITED(waitStatus)) {
    // False after a timeout even if the program managed to exit just before the kill.
    outcome.exited = !outcome.timedOut;
    outcome.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    outcome.signal = WTERMSIG(waitStatus);
    outcome.coreDumped = WCOREDUMP(waitStatus);
  }
  return outcome;
}

}  // namespace e2e
