/*
 * Checks what ending signals and a broken standard error do to a process, by letting a forked
 * child meet them while the parent reads its wait status. The child reports through its exit
 * status alone: 2 from the handler, 0 from running to its end, 10 when no pipe could be made.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::console {
namespace {

// Runs `body` in a child process and returns its wait status.
template <class F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Interrupts, EndTheProcessWithStatusTwo) {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    const int status = InChild([sig] {
      HandleEndingSignals();
      ::raise(sig);
      ::_exit(0);  // not reached when the signal ends the process
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process by signal";
    EXPECT_EQ(WEXITSTATUS(status), 2) << "signal " << sig;
  }
}

TEST(Interrupts, ThoseLeftIgnoredStayIgnored) {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    const int status = InChild([sig] {
      ::signal(sig, SIG_IGN);
      // The ignored state has to be set before this call, which then leaves it alone; raise
      // returns and the child reaches its exit with 0.
      HandleEndingSignals();
      ::raise(sig);
      ::_exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " ended the process by signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig << " ended the run";
  }
}

TEST(Interrupts, BrokenStandardErrorIsHarmless) {
  const int status = InChild([] {
    HandleEndingSignals();
    int fds[2];
    // With its read end closed the pipe has no reader, so the first write would raise a fatal
    // SIGPIPE; the second meets a closed descriptor.
    if (::pipe(fds) != 0) ::_exit(10);
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    WriteError("nobody reads this\n");
    ::close(STDERR_FILENO);
    WriteError("nor this\n");
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::console
