// The private key file is never open to others while it holds any of the new key: the run is
// traced system call by system call, and the mode and size of the file, and of every file beside
// it whose name holds its name (the one it is written to before it takes the name), are looked
// at whenever the program stops, so every state that the program itself puts them in is seen. A
// file that was there before may hold an earlier key under its old mode until it is replaced.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/support/case_name.h"
#include "tests/support/key_checks.h"
#include "tests/support/native_run.h"
#include "tests/support/test_cpus.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

// What the tracer saw of one file over a run.
struct Observations {
  int stops = 0;           // system call stops of the program
  int seen = 0;            // stops at which the file existed
  unsigned firstMode = 0;  // its mode the first time it was seen
  bool emptied = false;    // seen empty: created or truncated, before any new key is in it
  int exposed = 0;         // stops at which others had rights to a file seen empty before, and
                           // it held bytes
  int widest = 0;          // the widest group and other rights it had at any stop
  std::set<ino_t> ours;    // the files seen empty: the ones the program made
  Outcome outcome;         // how the run ended
};

// Looks at `file`, and at every file beside it whose name holds its name, at one stop.
void Look(const fs::path& file, Observations& seen) {
  std::error_code error;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
    if (entry.path().filename().string().find(file.filename().string()) == std::string::npos) {
      continue;
    }
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    if (!any && seen.seen == 0) seen.firstMode = mode;
    any = true;
    seen.widest |= static_cast<int>(mode & 077);
    if (st.st_size == 0) {
      seen.emptied = true;
      seen.ours.insert(st.st_ino);
    }
    if (seen.ours.contains(st.st_ino) && (mode & 077) != 0 && st.st_size > 0) ++seen.exposed;
  }
  if (any) ++seen.seen;
}

// Runs the child stopped before its program from there to its end, stopping it at the entry
// and the exit of every system call to look at `file`; gives its wait status.
int Follow(pid_t pid, const fs::path& file, Observations& seen) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return status;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  while (true) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver));
    if (::waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A real signal for the program, not a system call stop: hand it on.
      if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);
      continue;
    }
    ++seen.stops;
    Look(file, seen);
  }
  return status;
}

// Runs `invocation` under ptrace, looking at `file` at the entry and the exit of every system
// call.
Observations Trace(Invocation invocation, const fs::path& file) {
  Observations seen;
  invocation.tracer = [&](pid_t pid) { return Follow(pid, file, seen); };
  seen.outcome = RunChild(invocation);
  return seen;
}

struct ExposureCase {
  const char* name;
  mode_t umask;
  int existingMode;  // of a private key file there before the run; -1 for none
};

void PrintTo(const ExposureCase& c, std::ostream* os) { *os << c.name; }

class PrivateKeyExposureTest : public PairforgeTest,
                               public testing::WithParamInterface<ExposureCase> {};

TEST_P_CPUS(2, PrivateKeyExposureTest, OthersNeverHaveRightsToTheFileWhileItHoldsAnything) {
  const ExposureCase& c = GetParam();
  Invocation invocation = InProject({"api"});
  invocation.umask = c.umask;
  // LeakSanitizer stops the world with ptrace at exit, which a traced program cannot do.
  for (std::string& var : invocation.env) {
    if (var.starts_with("ASAN_OPTIONS=")) var += ":detect_leaks=0";
  }
  const fs::path privateFile = KeyStore() / "api.private.key";
  if (c.existingMode >= 0) {
    WriteFile(privateFile, "an earlier key that anyone could read\n");
    ::chmod(privateFile.c_str(), static_cast<mode_t>(c.existingMode));
  }

  const Observations seen = Trace(invocation, privateFile);

  ASSERT_TRUE(seen.outcome.exited && seen.outcome.status == 0) << seen.outcome;
  EXPECT_TRUE(IsCompletePair(privateFile, KeyStore() / "api.public.key"));
  EXPECT_TRUE(seen.emptied) << "the tracer never saw the file before the key was in it";
  EXPECT_EQ(seen.exposed, 0) << "of " << seen.seen << " stops at which the file existed";
  if (c.existingMode < 0) {
    EXPECT_EQ(Octal(seen.firstMode), "0600") << "created wider and narrowed afterwards";
    EXPECT_EQ(Octal(static_cast<unsigned>(seen.widest)), "0000");
  }
  EXPECT_EQ(Octal(ModeOf(privateFile)), "0600");
  std::cout << seen.stops << " system call stops, the file seen at " << seen.seen << "\n";
}

INSTANTIATE_TEST_SUITE_P(Traced, PrivateKeyExposureTest,
                         testing::Values(ExposureCase{"NewFileUnderUmask000", 0, -1},
                                         ExposureCase{"NewFileUnderUmask022", 022, -1},
                                         ExposureCase{"ExistingWorldReadableFile", 0, 0644},
                                         ExposureCase{"ExistingWorldWritableFile", 0, 0666}),
                         CaseName<ExposureCase>);

}  // namespace
}  // namespace e2e
