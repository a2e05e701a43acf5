// A rerun over an existing pair: whatever stands at the key files' names, and wherever an
// interrupt lands, the key store afterwards holds the old pair or a new complete one, and
// nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/key_checks.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

using namespace std::chrono_literals;

const fs::path kStrace = "/usr/bin/strace";

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// A run over a pair made by an earlier run, which the case knows by its moduli and bytes.
class ReplacementTest : public PairforgeTest {
 protected:
  fs::path PrivateFile() const { return KeyStore() / "api.private.key"; }
  fs::path PublicFile() const { return KeyStore() / "api.public.key"; }

  void MakeOldPair() {
    ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
    oldModulus_ = PrivateModulus(PrivateFile());
    ASSERT_FALSE(oldModulus_.empty());
    oldPrivate_ = ReadFile(PrivateFile());
    oldPublic_ = ReadFile(PublicFile());
  }
  // Puts the old pair back as it was first made, after a run that replaced it.
  void RestoreOldPair() const {
    for (const auto& [file, text, mode] : {std::tuple{PrivateFile(), oldPrivate_, 0600u},
                                           std::tuple{PublicFile(), oldPublic_, 0644u}}) {
      fs::remove(file);
      WriteFile(file, text);
      ::chmod(file.c_str(), mode);
    }
  }

  // Either the old pair, untouched, or a new complete pair: never a mix or a part.
  testing::AssertionResult IsOldOrNewPair(const fs::path& privateFile, const fs::path& publicFile,
                                          bool& isNew) const {
    if (ReadFile(privateFile) == oldPrivate_ && ReadFile(publicFile) == oldPublic_) {
      isNew = false;
      return testing::AssertionSuccess();
    }
    isNew = true;
    if (auto complete = IsCompletePair(privateFile, publicFile); !complete) return complete;
    if (PrivateModulus(privateFile) == oldModulus_) {
      return testing::AssertionFailure() << "the old key in files that changed";
    }
    return testing::AssertionSuccess();
  }

  std::set<std::string> KeyStoreHoldsOnly(std::initializer_list<const char*> names) const {
    std::set<std::string> entries;
    for (const char* name : names) entries.insert(name);
    return entries;
  }

  std::string oldModulus_, oldPrivate_, oldPublic_;
};

// --- Whatever stands at the key file's name ----------------------------------------------------

// The device node that a link points to; /dev/null's numbers, so that a write would be harmless.
constexpr mode_t kDeviceMode = 0666;

struct ExistingCase {
  const char* name;
  // Puts the thing in place of (or beside) the private key file of the old pair. `side` is a
  // directory beside the project for link targets and backups.
  std::function<void(const fs::path& privateFile, const fs::path& side)> arrange;
  const char* message = nullptr;  // the failure line with {key} for the private key file; none
                                  // for success
  bool asNobody = false;          // permission bits count: run without root's privileges
  bool needsRoot = false;         // mknod, chown
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingKeyFileTest : public ReplacementTest,
                            public testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingKeyFileTest, IsReplacedWholeOrRefusedBeforeAnythingIsWritten) {
  const ExistingCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root for mknod and chown";
  MakeOldPair();
  const fs::path side = Root() / "side";
  fs::create_directories(side);
  c.arrange(PrivateFile(), side);
  Invocation invocation = InProject({"api"});
  invocation.timeout = Stretched(10s);
  if (c.asNobody) {
    if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
      GTEST_SKIP() << refusal;
    }
  }
  const std::set<std::string> storeBefore = ListTree(KeyStore());
  const std::set<std::string> sideBefore = ListTree(side);
  const Owner privateOwner = OwnerOf(PrivateFile()), publicOwner = OwnerOf(PublicFile());
  const unsigned privateMode = ModeOf(PrivateFile()), publicMode = ModeOf(PublicFile());
  // Reading a FIFO would wait for a writer.
  const std::string privateBefore =
      fs::is_regular_file(PrivateFile()) ? ReadFile(PrivateFile()) : std::string();

  const Outcome outcome = RunChild(invocation);

  // Names stay what they were (a link stays a link), and nothing is left beside them.
  EXPECT_EQ(ListTree(KeyStore()), storeBefore);
  EXPECT_EQ(ListTree(side), sideBefore);
  EXPECT_EQ(OwnerOf(PrivateFile()), privateOwner);
  EXPECT_EQ(OwnerOf(PublicFile()), publicOwner);
  EXPECT_EQ(Octal(ModeOf(PublicFile())), Octal(publicMode));
  if (c.message != nullptr) {
    ExpectLoggedOnly(outcome, Substitute(c.message, {{"{key}", PrivateFile().string()}}));
    EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
    EXPECT_EQ(Octal(ModeOf(PrivateFile())), Octal(privateMode));
    if (fs::is_regular_file(PrivateFile())) {
      EXPECT_EQ(ReadFile(PrivateFile()), privateBefore);
    }
  } else {
    ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
    bool isNew = false;
    EXPECT_TRUE(IsOldOrNewPair(PrivateFile(), PublicFile(), isNew));
    EXPECT_TRUE(isNew);
    EXPECT_EQ(Octal(ModeOf(PrivateFile())), Octal(privateMode & 07700));
  }
  if (fs::exists(side / "device")) {
    EXPECT_EQ(Octal(ModeOf(side / "device")), Octal(kDeviceMode));
    EXPECT_TRUE(fs::is_character_file(side / "device"));
  }
}

void MoveToSideAndLink(const fs::path& privateFile, const fs::path& side) {
  fs::rename(privateFile, side / "api.private.key");
  fs::create_symlink(side / "api.private.key", privateFile);
}

INSTANTIATE_TEST_SUITE_P(
    OverAnOldPair, ExistingKeyFileTest,
    testing::Values(
        ExistingCase{.name = "RegularFile", .arrange = [](const fs::path&, const fs::path&) {}},
        ExistingCase{
            .name = "WiderRegularFile",
            .arrange = [](const fs::path& key, const fs::path&) { ::chmod(key.c_str(), 0664); }},
        ExistingCase{
            .name = "ReadOnlyFile",
            .arrange = [](const fs::path& key, const fs::path&) { ::chmod(key.c_str(), 0400); },
            .message = "open {key}: permission denied",
            .asNobody = true},
        ExistingCase{.name = "Directory",
                     .arrange =
                         [](const fs::path& key, const fs::path&) {
                           fs::remove(key);
                           fs::create_directory(key);
                         },
                     .message = "open {key}: is a directory"},
        // Replaced at the link's target, in the target's directory.
        ExistingCase{.name = "SymlinkToARegularFile", .arrange = MoveToSideAndLink},
        ExistingCase{.name = "SymlinkToADevice",
                     .arrange =
                         [](const fs::path& key, const fs::path& side) {
                           fs::remove(key);
                           const fs::path device = side / "device";
                           ASSERT_EQ(
                               ::mknod(device.c_str(), S_IFCHR | kDeviceMode, ::makedev(1, 3)), 0);
                           ::chmod(device.c_str(), kDeviceMode);
                           fs::create_symlink(device, key);
                         },
                     .message = "open {key}: not a regular file",
                     .needsRoot = true},
        ExistingCase{.name = "Fifo",
                     .arrange =
                         [](const fs::path& key, const fs::path&) {
                           fs::remove(key);
                           ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
                         },
                     .message = "open {key}: not a regular file"},
        ExistingCase{
            .name = "PairOfAnotherUser",
            .arrange =
                [](const fs::path& key, const fs::path&) {
                  const passwd* nobody = ::getpwnam("nobody");
                  ASSERT_NE(nobody, nullptr);
                  for (const fs::path& file : {key, key.parent_path() / "api.public.key"}) {
                    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                  }
                  ::chmod(key.c_str(), 0640);
                },
            .needsRoot = true}),
    CaseName<ExistingCase>);

// A link whose target is not there yet: the run makes the target, as it would a new file.
TEST_F(ReplacementTest, DanglingSymlinkGetsItsTargetMadeAndStaysALink) {
  MakeOldPair();
  const fs::path target = Root() / "side" / "api.private.key";
  fs::create_directories(target.parent_path());
  fs::remove(PrivateFile());
  fs::create_symlink(target, PrivateFile());

  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(fs::is_symlink(PrivateFile()));
  EXPECT_EQ(fs::read_symlink(PrivateFile()), target);
  EXPECT_EQ(Octal(ModeOf(target)), "0600");
  EXPECT_TRUE(IsCompletePair(target, PublicFile()));
  EXPECT_EQ(ListTree(target.parent_path()), std::set<std::string>{"api.private.key"});
}

TEST_F(ReplacementTest, AReaderOfTheOldFileAndAHardLinkKeepTheOldKey) {
  MakeOldPair();
  const fs::path backup = Root() / "backup.private.key";
  fs::create_hard_link(PrivateFile(), backup);
  std::ifstream reader(PrivateFile(), std::ios::binary);
  ASSERT_TRUE(reader.is_open());

  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
  const std::string read{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
  EXPECT_EQ(read, oldPrivate_) << "the open file changed under its reader";
  EXPECT_EQ(ReadFile(backup), oldPrivate_);
  EXPECT_EQ(fs::hard_link_count(PrivateFile()), 1u);
  bool isNew = false;
  EXPECT_TRUE(IsOldOrNewPair(PrivateFile(), PublicFile(), isNew));
  EXPECT_TRUE(isNew);
}

// In a key store shared through the sticky bit, a public key file of another user can be
// written but not renamed over: the failure comes after the private key is in place, which
// then gets its old contents back.
TEST_F(ReplacementTest, ARenameThatFailsPutsThePrivateKeyBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to two users";
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  ASSERT_EQ(::lchown(KeyStore().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(KeyStore().c_str(), 01777), 0);
  ASSERT_EQ(::lchown(PublicFile().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(PublicFile().c_str(), 0666), 0);
  const std::set<std::string> before = ListTree(KeyStore());

  ExpectLoggedOnly(RunChild(invocation),
                   "rename " + PublicFile().string() + ": operation not permitted");
  EXPECT_EQ(ListTree(KeyStore()), before);
  EXPECT_EQ(ReadFile(PrivateFile()), oldPrivate_);
  EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
  EXPECT_EQ(Octal(ModeOf(PrivateFile())), "0600");
}

// --- Interrupts -------------------------------------------------------------------------------

// How the interrupted runs ended, for the log of the suite.
struct Tally {
  int runs = 0, oldPair = 0, newPair = 0, status0 = 0, status2 = 0;
};

std::ostream& operator<<(std::ostream& os, const Tally& t) {
  return os << t.runs << " runs: " << t.status2 << " ended by the interrupt (status 2), "
            << t.status0 << " finished (status 0); " << t.oldPair << " left the old pair, "
            << t.newPair << " a new one, 0 anything else";
}

class InterruptTest : public ReplacementTest {
 protected:
  // One run, then the checks every interrupted run must pass.
  void RunAndCheck(const Invocation& invocation, Tally& tally, const std::string& what) {
    SCOPED_TRACE(what);
    RestoreOldPair();
    const Outcome outcome = RunChild(invocation);
    ++tally.runs;
    ASSERT_TRUE(outcome.exited) << outcome;
    ASSERT_TRUE(outcome.status == 0 || outcome.status == 2) << outcome;
    ASSERT_EQ(outcome.out, "");
    ++(outcome.status == 0 ? tally.status0 : tally.status2);
    ASSERT_EQ(ListTree(KeyStore()), KeyStoreHoldsOnly({"api.private.key", "api.public.key"}));
    bool isNew = false;
    ASSERT_TRUE(IsOldOrNewPair(PrivateFile(), PublicFile(), isNew));
    ++(isNew ? tally.newPair : tally.oldPair);
    if (outcome.status == 0) {
      ASSERT_TRUE(isNew) << "status 0 without a new pair";
    }
    ASSERT_EQ(Octal(ModeOf(PrivateFile())), "0600");
    ASSERT_EQ(Octal(ModeOf(PublicFile())), "0644");
  }
};

// strace stops the run at the Nth call of a kind and hands it SIGINT there: every call of the
// kinds that touch files, from the moment the handler is in place to the end, is hit once.
TEST_F(InterruptTest, AtEveryFileSystemCallLeavesTheOldPairOrTheNew) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  MakeOldPair();
  const Invocation plain = InProject({"api"});
  auto traced = [&](std::vector<std::string> options) {
    Invocation invocation = plain;
    invocation.executable = kStrace.string();
    // LeakSanitizer stops the world with ptrace at exit, which a traced program cannot do.
    for (std::string& var : invocation.env) {
      if (var.starts_with("ASAN_OPTIONS=")) var += ":detect_leaks=0";
    }
    std::vector<std::string> argv = {"strace", "-o", (Root() / "trace").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), plain.argv.begin(), plain.argv.end());
    invocation.argv = argv;
    return invocation;
  };

  // Which calls of each kind come after the handler is installed.
  RestoreOldPair();
  const Outcome probe = RunChild(traced({}));
  ASSERT_TRUE(probe.exited && probe.status == 0) << probe;
  const std::set<std::string> kinds = {"openat", "newfstatat", "lstat",  "stat",  "readlink",
                                       "fchmod", "fchown",     "write",  "fsync", "close",
                                       "link",   "rename",     "unlink", "mkdir", "rt_sigprocmask"};
  std::map<std::string, std::vector<int>> hits;
  std::map<std::string, int> seen;
  bool handled = false;
  std::ifstream trace(Root() / "trace");
  static const std::regex kCall(R"(^([a-z0-9_]+)\()");
  for (std::string line; std::getline(trace, line);) {
    std::smatch call;
    if (!std::regex_search(line, call, kCall)) continue;
    const std::string kind = call[1];
    const int nth = ++seen[kind];
    if (line.starts_with("rt_sigaction(SIGINT")) handled = true;
    if (handled && kinds.contains(kind)) hits[kind].push_back(nth);
  }
  ASSERT_TRUE(handled) << "no interrupt handler in the trace";
  for (const char* kind : {"openat", "write", "fsync", "rename", "close", "fchmod"}) {
    ASSERT_FALSE(hits[kind].empty()) << "no " << kind << " in the trace";
  }

  Tally tally;
  for (const auto& [kind, calls] : hits) {
    for (int nth : calls) {
      const std::string inject = "inject=" + kind + ":signal=INT:when=" + std::to_string(nth);
      RunAndCheck(traced({"-e", inject}), tally, inject);
      if (HasFatalFailure()) return;
    }
  }
  std::cout << "at each file-system call: " << tally << "\n";
  EXPECT_GT(tally.status2, 0);
}

// SIGINT after a random delay: over the whole run, or from the moment a temporary file appears,
// since the files take a sliver of the run that random moments would hardly ever find.
TEST_F(InterruptTest, AtRandomMomentsLeavesTheOldPairOrTheNew) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see signal handlers in";
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  const auto start = std::chrono::steady_clock::now();
  RestoreOldPair();
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  auto stagingStarted = [this] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(KeyStore(), error)) {
      if (entry.path().filename().string().starts_with(".")) return true;
    }
    return false;
  };

  std::mt19937_64 random(std::random_device{}());
  Tally tally;
  for (const bool whileWriting : {false, true}) {
    for (int run = 0; run < 100; ++run) {
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, whileWriting ? 300 : runTime.count())(random));
      invocation.onStart = [&, delay, whileWriting](pid_t pid) {
        const auto giveUp = std::chrono::steady_clock::now() + Stretched(10s);
        auto ready = [&] {
          return HasEnded(pid) || (whileWriting ? stagingStarted() : CatchesSignal(pid, SIGINT));
        };
        while (!ready() && std::chrono::steady_clock::now() < giveUp) {
        }
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGINT);
      };
      RunAndCheck(invocation, tally,
                  (whileWriting ? "while writing, " : "") + std::to_string(delay.count()) + " µs");
      if (HasFatalFailure()) return;
    }
  }
  std::cout << "at random moments: " << tally << "\n";
  EXPECT_GT(tally.status2, 0);
}

}  // namespace
}  // namespace e2e
