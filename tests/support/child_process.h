#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/time_limits.h"

namespace e2e {

// Where the child's standard error goes.
enum class ErrorStream {
  kCollected,   // a pipe that we read into Outcome::err
  kClosed,      // descriptor 2 closed
  kFullDevice,  // /dev/full: every write fails with ENOSPC
  kBrokenPipe,  // a pipe whose read end is already closed: every write fails with EPIPE
  kFullPipe,    // a pipe that is full before the program starts and is read only once it has
                // ended, so that the program's first write to it waits; Outcome::err gets
                // what the program wrote
  kTerminal,    // the slave side of a new pseudo-terminal; Outcome::err gets what it was sent
};

struct Identity {
  uid_t uid;
  gid_t gid;
};

// One run of a program, described in full: nothing is inherited from the test process.
struct Invocation {
  std::string executable;         // the file executed
  std::vector<std::string> argv;  // exactly what the program receives, argv[0] included; may be
                                  // empty
  std::vector<std::string> env;   // "NAME=value" entries
  std::string cwd;                // working directory; empty keeps ours
  mode_t umask = 022;
  // When set, and the host lets us (root on Linux), the child may write only below this
  // directory, so a wrong path in the program cannot touch the host.
  std::string writableRoot;
  ErrorStream errorStream = ErrorStream::kCollected;
  // When set (we must be root), the child runs as this user, without supplementary groups.
  std::optional<Identity> identity;
  // The working directory is removed once the child is in it, before the program starts.
  bool removeCwd = false;
  // The program is killed once it has run this long: a guard against a hang, far beyond a run's
  // time even on a loaded machine.
  std::chrono::seconds timeout = Stretched(std::chrono::seconds(30));
  // Called in the parent with the child's pid once the program has been started; returns
  // before the output is collected, so it must not wait for more than a pipe's worth of it.
  std::function<void(pid_t)> onStart;
  // When set, the child stops itself for a tracer (PTRACE_TRACEME, then SIGSTOP) just before
  // the program starts, and this is called in the parent, on the thread that ran RunChild, in
  // place of our own wait: it sees the child's first stop, runs it to its end and returns its
  // wait status. Neither the timeout nor `interruptWhen` applies while it runs, and the
  // program's output is collected only once it returns, so it must not wait for more than a
  // pipe's worth of it.
  std::function<int(pid_t)> tracer;
  // When set, `interruptSignal` is sent to the program once this returns true, which is asked
  // every few milliseconds while the program runs.
  std::function<bool()> interruptWhen;
  int interruptSignal = SIGINT;
  // Resource limits (RLIMIT_FSIZE, RLIMIT_CORE, ...) set to this value, soft and hard, in the
  // child before the program starts.
  std::vector<std::pair<int, rlim_t>> limits;
};

struct Outcome {
  bool exited = false;  // ended by exit, not by a signal or our timeout
  int status = -1;      // its exit status when it exited
  int signal = 0;
  bool coreDumped = false;  // killed by a signal, and the kernel wrote its core dump somewhere
  bool timedOut = false;
  std::string startError;  // why the program could not be run at all; empty when it ran
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

// Runs the program to its end, collecting standard output and standard error apart. A program
// that cannot be started comes back with `startError` set and `exited` false.
Outcome RunChild(const Invocation& invocation);

// From `onStart`: whether the program has ended already. It stays to be waited for by RunChild
// (its /proc entry stays too, so that tells nothing).
bool HasEnded(pid_t pid);

}  // namespace e2e
