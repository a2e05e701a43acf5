#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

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
  // A run still going after this long is killed and reported as timed out.
  std::chrono::seconds timeout{30};
  // When set, standard error is a pipe that is full before the program starts and is read only
  // once it has ended, so that the program's first write to it waits.
  bool fullStandardError = false;
  // When set, standard error is a terminal (the slave side of a new pseudo-terminal) instead
  // of a pipe; `err` is then what the terminal was sent.
  bool terminalStandardError = false;
  // When set, `interruptSignal` is sent to the program once this returns true, which is asked
  // every few milliseconds while the program runs.
  std::function<bool()> interruptWhen;
  int interruptSignal = SIGINT;
};

struct Outcome {
  bool exited = false;  // ended by exit, not by a signal or our timeout
  int status = -1;      // its exit status when it exited
  int signal = 0;
  bool timedOut = false;
  std::string startError;  // why the program could not be run at all; empty when it ran
  std::string out;
  std::string err;  // without what filled it beforehand
};

std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

// Runs the program to its end, collecting standard output and standard error apart. A program
// that cannot be started comes back with `startError` set and `exited` false.
Outcome RunChild(const Invocation& invocation);

}  // namespace e2e
