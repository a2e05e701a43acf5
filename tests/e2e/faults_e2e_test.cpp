// The built binary under real faults: file systems that refuse or fill up, files it may not
// open, a random source that fails or blocks, a standard error nobody reads, interrupts, and a
// working directory that is gone. Every case states the log line, the status and exactly which
// files exist afterwards.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/emulation.h"
#include "tests/support/key_checks.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"
#include "tests/support/test_cpus.h"
#include "tests/support/test_random.h"
#include "tests/support/time_limits.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

using namespace std::chrono_literals;
using testing_support::TestRandom;

const fs::path kTestCopy = PAIRFORGE_TEST_COPY;

// --- What the host lets us do ------------------------------------------------------------------

// The test process moves into a mount namespace of its own, once: what its cases mount there is
// gone when it ends and never shows on the host. Gives why that is impossible, or "".
std::string EnterPrivateMountNamespace() {
  static const std::string refusal = []() -> std::string {
    if (::geteuid() != 0) return "mounting a file system needs root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return "";
  }();
  return refusal;
}

// A tmpfs over `target` (an existing directory) for one scope.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const fs::path& target, const std::string& options, unsigned long flags = 0)
      : target_(target) {
    if (::mount("tmpfs", target.c_str(), "tmpfs", flags, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  std::string error_;
};

// Whether a child of ours can be confined to its tree (see Invocation::writableRoot). Cases that
// make the program write at the top of the file system need that, or must not run as root.
bool CanConfineChildren() {
  static const bool can = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}

class FaultTest : public PairforgeTest {
 protected:
  fs::path PrivateFile() const { return KeyStore() / "api.private.key"; }
  fs::path PublicFile() const { return KeyStore() / "api.public.key"; }
  // The key files below the case's root, relative to it.
  static std::set<std::string> Keys(std::initializer_list<const char*> names) {
    std::set<std::string> keys;
    for (const char* name : names) keys.insert(std::string("proj/static/keystore/") + name);
    return keys;
  }
  std::string Path(const char* relative) const { return (Root() / relative).string(); }
};

// --- The key store cannot be created ------------------------------------------------------------

TEST_F(FaultTest, KeyStoreInAParentWithoutWritePermission) {
  Invocation invocation = InProject({"api"});
  if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  fs::permissions(Project(), static_cast<fs::perms>(0555), fs::perm_options::replace);
  const std::set<std::string> before = ListTree(Root());

  ExpectLoggedOnly(RunChild(invocation), "mkdir " + Path("proj/static") + ": permission denied");
  EXPECT_EQ(ListTree(Root()), before);
}

TEST_F(FaultTest, KeyStoreOnAReadOnlyFileSystem) {
  if (const std::string refusal = EnterPrivateMountNamespace(); !refusal.empty()) {
    GTEST_SKIP() << "no private mount namespace for a read-only tmpfs: " << refusal;
  }
  const Invocation invocation = InProject({"api"});
  fs::create_directories(Project() / "static");
  const ScopedTmpfs readOnly(Project() / "static", "size=64k", MS_RDONLY);
  ASSERT_EQ(readOnly.error(), "");
  const std::set<std::string> before = ListTree(Root());

  ExpectLoggedOnly(RunChild(invocation),
                   "mkdir " + Path("proj/static/keystore") + ": read-only file system");
  EXPECT_EQ(ListTree(Root()), before);
}

// --- The disk fills up --------------------------------------------------------------------------

// tmpfs counts whole pages, and a key file takes one: a one-page file system takes the new
// private key (under 2 KiB) aside and then has no room for the public one; with that page taken
// first, nothing fits. Over an old pair, two more pages hold that pair.
struct DiskFullCase {
  const char* name;
  const char* size;
  std::size_t filler;  // bytes written to the file system before the run
  bool oldPair;        // a pair from an earlier run is there
  const char* failing;
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFullTest : public FaultTest, public testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFullTest, LogsTheFailedWriteAndLeavesTheKeyStoreAsItWas) {
  const DiskFullCase& c = GetParam();
  if (const std::string refusal = EnterPrivateMountNamespace(); !refusal.empty()) {
    GTEST_SKIP() << "no private mount namespace for a small tmpfs: " << refusal;
  }
  const Invocation invocation = InProject({"api"});
  fs::create_directories(KeyStore());
  const ScopedTmpfs small(KeyStore(), std::string("size=") + c.size);
  ASSERT_EQ(small.error(), "");
  if (c.filler > 0) WriteFile(KeyStore() / "filler", std::string(c.filler, 'f'));
  std::string oldPrivate, oldPublic;
  if (c.oldPair) {
    ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
    oldPrivate = ReadFile(PrivateFile());
    oldPublic = ReadFile(PublicFile());
  }
  const std::set<std::string> before = ListTree(KeyStore());

  ExpectLoggedOnly(RunChild(invocation),
                   "write " + (KeyStore() / c.failing).string() + ": no space left on device");
  EXPECT_EQ(ListTree(KeyStore()), before);
  if (c.oldPair) {
    EXPECT_EQ(ReadFile(PrivateFile()), oldPrivate);
    EXPECT_EQ(ReadFile(PublicFile()), oldPublic);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, DiskFullTest,
    testing::Values(DiskFullCase{"FullBeforeThePrivateKey", "4k", 4096, false, "api.private.key"},
                    DiskFullCase{"FullAfterThePrivateKey", "4k", 0, false, "api.public.key"},
                    DiskFullCase{"FullWhileReplacingAPair", "12k", 0, true, "api.public.key"}),
    CaseName<DiskFullCase>);

// --- Resource limits ---------------------------------------------------------------------------

// A write past a file-size limit raises SIGXFSZ, which by default kills the run over a cut file
// without a word. Ignored, the write fails with EFBIG and the line says so. The limit lies below
// the private key's size, so the private key is the one cut, aside, and both old files stay.
TEST_F(FaultTest, FileSizeLimitFailsTheWriteInsteadOfKillingTheRun) {
  Invocation invocation = InProject({"api"});
  WriteFile(PrivateFile(), "earlier private key\n");
  WriteFile(PublicFile(), "earlier public key\n");
  const std::set<std::string> before = ListTree(KeyStore());
  invocation.limits = {{RLIMIT_FSIZE, 1024}};

  ExpectLoggedOnly(RunChild(invocation), "write " + PrivateFile().string() + ": file too large");
  EXPECT_EQ(ReadFile(PrivateFile()), "earlier private key\n");
  EXPECT_EQ(ReadFile(PublicFile()), "earlier public key\n");
  EXPECT_EQ(ListTree(KeyStore()), before);
}

// Why a process of ours that dies of SIGABRT would leave no core dump here anyway, or "" when it
// does leave one. The kernel marks the wait status of a process whose core it wrote, wherever
// core_pattern sends it (a file, or a program through a pipe), so the mark is what counts.
std::string CoreDumpsRefusedHere() {
  ScopedTempDir control;
  Invocation invocation;
  invocation.executable = "/bin/sleep";
  invocation.argv = {"sleep", "30"};
  invocation.cwd = control.str();
  invocation.limits = {{RLIMIT_CORE, RLIM_INFINITY}};
  pid_t child = 0;
  invocation.onStart = [&](pid_t pid) { child = pid; };
  // Once it is sleep, not still our own copy between fork and exec.
  invocation.interruptWhen = [&] {
    return ReadFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n";
  };
  invocation.interruptSignal = SIGABRT;
  const Outcome outcome = RunChild(invocation);
  if (!outcome.startError.empty()) return "sleep could not run: " + outcome.startError;
  if (outcome.signal != SIGABRT || !outcome.coreDumped) {
    return "a process killed by SIGABRT leaves no core dump on this machine (core_pattern " +
           ReadFile("/proc/sys/kernel/core_pattern") + ")";
  }
  return "";
}

// A run that dies (of an abort on a failed allocation, or any signal whose default is a core
// dump) after the key exists must not leave that key's memory in a core file. The run is held at
// its log line, after both files are written, by a standard error that is full, and killed
// there with core dumps allowed as far as the limits go.
TEST_F(FaultTest, ARunKilledAfterTheKeyExistsLeavesNoCoreDump) {
  if (const std::string refusal = CoreDumpsRefusedHere(); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  // As seen with qemu-user 7.2, which ends such a run at once when SIGTERM or SIGINT arrives.
  PAIRFORGE_SKIP_UNDER_EMULATION(
      "a signal that dumps core (SIGABRT) leaves a program waiting in its write to a full pipe, "
      "so the run only ends at the test's time limit");
  Invocation invocation = InProject({"api"});
  invocation.limits = {{RLIMIT_CORE, RLIM_INFINITY}};
  invocation.errorStream = ErrorStream::kFullPipe;
  invocation.interruptWhen = [&] {
    std::error_code ignored;
    return fs::file_size(PublicFile(), ignored) == 459;
  };
  invocation.interruptSignal = SIGABRT;
  // Confined, the working directory would be read-only for the child (it is entered before the
  // tree is mounted writable), and no core file could land there whatever the program did.
  invocation.writableRoot.clear();

  const Outcome outcome = RunChild(invocation);
  EXPECT_EQ(outcome.signal, SIGABRT) << outcome;
  EXPECT_FALSE(outcome.coreDumped) << "the kernel wrote a core dump";
  const std::set<std::string> expected = {"proj/",
                                          "proj/bin/",
                                          "proj/bin/pairforge",
                                          "proj/go.mod",
                                          "proj/static/",
                                          "proj/static/keystore/",
                                          "proj/static/keystore/api.private.key",
                                          "proj/static/keystore/api.public.key"};
  EXPECT_EQ(ListTree(Root()), expected) << "no core file in the working directory";
}

// --- An existing key file that may not be written -----------------------------------------------

TEST_F(FaultTest, ReadOnlyPrivateKeyFileIsLeftAsItWas) {
  Invocation invocation = InProject({"api"});
  WriteFile(PrivateFile(), "earlier private key\n");
  if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  fs::permissions(PrivateFile(), fs::perms::owner_read, fs::perm_options::replace);

  ExpectLoggedOnly(RunChild(invocation), "open " + PrivateFile().string() + ": permission denied");
  EXPECT_EQ(KeyFilesIn(Root()), Keys({"api.private.key"}));
  EXPECT_EQ(ReadFile(PrivateFile()), "earlier private key\n");
}

TEST_F(FaultTest, ReadOnlyPublicKeyFileLeavesThePairAsItWas) {
  Invocation invocation = InProject({"api"});
  WriteFile(PrivateFile(), "earlier private key\n");
  WriteFile(PublicFile(), "earlier public key\n");
  if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  fs::permissions(PrivateFile(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::permissions(PublicFile(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const std::set<std::string> before = ListTree(Root());

  ExpectLoggedOnly(RunChild(invocation), "open " + PublicFile().string() + ": permission denied");
  EXPECT_EQ(ListTree(Root()), before);
  EXPECT_EQ(ReadFile(PrivateFile()), "earlier private key\n");
  EXPECT_EQ(Octal(ModeOf(PrivateFile())), "0600");
  EXPECT_EQ(ReadFile(PublicFile()), "earlier public key\n");
}

// --- The random source --------------------------------------------------------------------------

constexpr char kBlockedWarning[] =
    "pairforge: blocked for 60 seconds waiting to read random data from the kernel\n";

struct RandomCase {
  const char* name;
  std::vector<std::string> faults;  // settings of the faulty getrandom (faulty_random.cpp)
  const char* error = nullptr;      // the logged failure; none for a run that succeeds
  bool warns = false;               // the blocked-read warning comes before the log line
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class RandomSourceTest : public FaultTest, public testing::WithParamInterface<RandomCase> {};

// The setting `name` of the faulty getrandom, a time in milliseconds.
std::string Milliseconds(const char* name, std::chrono::milliseconds ms) {
  return std::string(name) + "=" + std::to_string(ms.count());
}

TEST_P(RandomSourceTest, FailsWithTheCallsErrorOrWaitsAndWarnsOnce) {
  const RandomCase& c = GetParam();
  Invocation invocation = InProject({"api"}, kTestCopy);
  invocation.env.insert(invocation.env.end(), c.faults.begin(), c.faults.end());

  const Outcome outcome = RunChild(invocation);

  if (c.error != nullptr) {
    ExpectLoggedOnly(outcome, c.error);
    EXPECT_TRUE(fs::is_directory(KeyStore()));
    EXPECT_EQ(KeyFilesIn(Root()), std::set<std::string>{});
    return;
  }
  Outcome logged = outcome;
  if (c.warns) {
    ASSERT_TRUE(logged.err.starts_with(kBlockedWarning)) << outcome;
    logged.err.erase(0, std::strlen(kBlockedWarning));
  }
  ExpectLoggedOnly(logged, SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Getrandom, RandomSourceTest,
    testing::Values(
        RandomCase{.name = "FailsAtTheFirstRead",
                   .faults = {"PAIRFORGE_FAULT_FAIL_FROM=0", "PAIRFORGE_FAULT_ERRNO=38"},
                   .error = "getrandom: function not implemented"},
        // The tool reads 4 KB at a time; the second read falls in the search of any key but
        // the luckiest (fewer than one in a thousand finds both primes within the first block).
        RandomCase{.name = "FailsDuringThePrimeSearch",
                   .faults = {"PAIRFORGE_FAULT_FAIL_FROM=1", "PAIRFORGE_FAULT_ERRNO=22"},
                   .error = "getrandom: invalid argument"},
        RandomCase{.name = "FailsOnceItUnblocks",
                   .faults = {"PAIRFORGE_FAULT_BLOCK_MS=0", "PAIRFORGE_FAULT_FAIL_FROM=1",
                              "PAIRFORGE_FAULT_ERRNO=14"},
                   .error = "getrandom: bad address"},
        // The timer must get its turn while the read blocks, and may not while it doesn't:
        // the margins between block and delay stretch with the build.
        RandomCase{.name = "BlocksPastTheDelayThenServes",
                   .faults = {Milliseconds("PAIRFORGE_FAULT_BLOCK_MS", Stretched(1500ms)),
                              "PAIRFORGE_FAULT_WARNING_DELAY_MS=200"},
                   .warns = true},
        RandomCase{.name = "BlocksLessThanTheDelay",
                   .faults = {"PAIRFORGE_FAULT_BLOCK_MS=50",
                              Milliseconds("PAIRFORGE_FAULT_WARNING_DELAY_MS", Stretched(10s))}},
        RandomCase{.name = "EveryReadInterruptedOnce", .faults = {"PAIRFORGE_FAULT_EINTR=1"}},
        RandomCase{.name = "ShortReads", .faults = {"PAIRFORGE_FAULT_MAX_BYTES=7"}},
        // A source that answers with nothing, from its first read or later, is given up after a
        // few such answers in a row; a few between answers that serve are asked again.
        RandomCase{.name = "AnswersNothingFromTheFirstRead",
                   .faults = {"PAIRFORGE_FAULT_EMPTY_FROM=0"},
                   .error = "getrandom: input/output error"},
        RandomCase{.name = "AnswersNothingDuringThePrimeSearch",
                   .faults = {"PAIRFORGE_FAULT_EMPTY_FROM=1"},
                   .error = "getrandom: input/output error"},
        RandomCase{.name = "AnswersNothingAndIsInterruptedInTurn",
                   .faults = {"PAIRFORGE_FAULT_EMPTY_FROM=1", "PAIRFORGE_FAULT_EINTR=1"},
                   .error = "getrandom: input/output error"},
        RandomCase{.name = "AnswersNothingAFewTimesThenServes",
                   .faults = {"PAIRFORGE_FAULT_EMPTY_FROM=1", "PAIRFORGE_FAULT_EMPTY_CALLS=3"}},
        // Every candidate is the same composite: the search ends at its bound.
        RandomCase{.name = "StuckAtZeroBytes",
                   .faults = {"PAIRFORGE_FAULT_ZEROS=1"},
                   .error = "rsa: no prime pair found in 32768 candidates"}),
    CaseName<RandomCase>);

// --- Nobody reads standard error ----------------------------------------------------------------

struct ErrorStreamCase {
  const char* name;
  ErrorStream to;
};

void PrintTo(const ErrorStreamCase& c, std::ostream* os) { *os << c.name; }

class ErrorStreamTest : public FaultTest, public testing::WithParamInterface<ErrorStreamCase> {};

TEST_P(ErrorStreamTest, LostLogLineChangesNothing) {
  if (GetParam().to == ErrorStream::kFullDevice && ::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "/dev/full is not writable for us here";
  }
  Invocation invocation = InProject({"api"});
  invocation.errorStream = GetParam().to;

  const Outcome outcome = RunChild(invocation);

  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(KeyFilesIn(Root()), Keys({"api.private.key", "api.public.key"}));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
}

INSTANTIATE_TEST_SUITE_P(Stderr, ErrorStreamTest,
                         testing::Values(ErrorStreamCase{"Closed", ErrorStream::kClosed},
                                         ErrorStreamCase{"FullDevice", ErrorStream::kFullDevice},
                                         ErrorStreamCase{"BrokenPipe", ErrorStream::kBrokenPipe}),
                         CaseName<ErrorStreamCase>);

// --- The working directory is gone --------------------------------------------------------------

struct GoneDirectoryCase {
  const char* name;
  const char* argv0;
};

void PrintTo(const GoneDirectoryCase& c, std::ostream* os) { *os << c.name; }

class GoneWorkingDirectoryTest : public FaultTest,
                                 public testing::WithParamInterface<GoneDirectoryCase> {};

// The program's directory can't be made absolute, so the project path is empty and the key store
// is /static/keystore/ at the top of the file system, which the run may not create: confined as
// root, that file system is read-only; as anyone else, / is not theirs.
TEST_P(GoneWorkingDirectoryTest, EmptyProjectPathPutsTheKeyStoreAtTheTop) {
  if (::geteuid() == 0 && !CanConfineChildren()) {
    GTEST_SKIP() << "as root without a mount namespace the run would create /static on the host";
  }
  if (fs::exists("/static")) GTEST_SKIP() << "/static exists on this host";
  const fs::path program = Install("proj/bin/pairforge");
  fs::create_directories(Root() / "work");
  Invocation invocation = MakeInvocation(Root(), program, {GetParam().argv0, "api"});
  invocation.cwd = (Root() / "work").string();
  invocation.removeCwd = true;

  ExpectLoggedOnly(RunChild(invocation),
                   std::string("mkdir /static: ") +
                       (::geteuid() == 0 ? "read-only file system" : "permission denied"));
  EXPECT_FALSE(fs::exists(Root() / "work"));
  EXPECT_EQ(KeyFilesIn(Root()), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(RemovedBeforeTheRun, GoneWorkingDirectoryTest,
                         testing::Values(GoneDirectoryCase{"RelativeProgramPath", "bin/pairforge"},
                                         GoneDirectoryCase{"BareProgramName", "pairforge"}),
                         CaseName<GoneDirectoryCase>);

// --- Interrupts at random moments ---------------------------------------------------------------

constexpr int kRunsPerSignal = 100;

TEST_F_CPUS(2, FaultTest, InterruptAtARandomMomentEndsWithStatusTwoAndLeavesNoBrokenPair) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see signal handlers in";
  PAIRFORGE_SKIP_UNDER_EMULATION(kNoHandlerToSee);
  Invocation invocation = InProject({"api"});
  const std::string success = SuccessMessage(Project().string(), "api");

  // Delays spread over one whole run, whatever this build's speed.
  const auto start = std::chrono::steady_clock::now();
  ExpectLoggedOnly(RunChild(invocation), success);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  TestRandom random;
  int interrupted = 0, interruptedAfterTheLog = 0, finished = 0;
  // Interrupted runs by what they left: nothing, a private key (whole or not), both files.
  int leftNothing = 0, leftPrivate = 0, leftPartialPrivate = 0, leftBoth = 0;
  // Most runs are hit at any moment; the rest once the private key file has appeared, since the
  // files take a sliver of the run that random moments would hardly ever find.
  int tried = 0;
  for (const bool whileWriting : {false, true}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      for (int run = 0; run < (whileWriting ? kRunsPerSignal / 2 : kRunsPerSignal); ++run) {
        ++tried;
        fs::remove_all(Project() / "static");
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(
            0, whileWriting ? 300 : runTime.count())(random.engine()));
        invocation.onStart = [&, sig, delay, whileWriting](pid_t pid) {
          const auto giveUp = std::chrono::steady_clock::now() + Stretched(10s);
          auto ready = [&] {
            return HasEnded(pid) ||
                   (whileWriting ? fs::exists(PrivateFile()) : CatchesSignal(pid, sig));
          };
          while (!ready() && std::chrono::steady_clock::now() < giveUp) {
            if (!whileWriting) std::this_thread::sleep_for(100us);
          }
          std::this_thread::sleep_for(delay);
          ::kill(pid, sig);
        };
        const Outcome outcome = RunChild(invocation);
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay.count()) +
                     " µs");

        ASSERT_TRUE(outcome.exited) << outcome;
        ASSERT_EQ(outcome.out, "");
        if (outcome.status == 0) {
          ++finished;
          ASSERT_TRUE(IsOneLogLine(outcome.err, success));
          ASSERT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
          continue;
        }
        ASSERT_EQ(outcome.status, 2) << outcome;
        ++interrupted;
        // A signal that lands after the line was written still ends the run with 2.
        if (!outcome.err.empty()) {
          ++interruptedAfterTheLog;
          ASSERT_TRUE(IsOneLogLine(outcome.err, success));
        }
        // Files come in order, so any file but the one being written is complete.
        const std::set<std::string> keys = KeyFilesIn(Root());
        if (keys.contains("proj/static/keystore/api.public.key")) {
          ASSERT_FALSE(PrivateModulus(PrivateFile()).empty())
              << "public key beside a broken private";
          ASSERT_EQ(keys, Keys({"api.private.key", "api.public.key"}));
          ++leftBoth;
        } else if (!keys.empty()) {
          ASSERT_EQ(keys, Keys({"api.private.key"}));
          ++leftPrivate;
          if (PrivateModulus(PrivateFile()).empty()) ++leftPartialPrivate;
        } else {
          ++leftNothing;
        }
        if (!outcome.err.empty()) {
          ASSERT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
        }
      }
    }
  }
  std::cout << "interrupts tried: " << tried << ", ended the run: " << interrupted << " ("
            << interruptedAfterTheLog << " after the log line), came after the end: " << finished
            << "; interrupted runs left no key file: " << leftNothing
            << ", the private key alone: " << leftPrivate << " (" << leftPartialPrivate
            << " of them not yet whole), both files: " << leftBoth << "\n";
  // Most delays fall inside the run, so most signals must have found it running.
  EXPECT_GT(interrupted, kRunsPerSignal);
}

}  // namespace
}  // namespace e2e
