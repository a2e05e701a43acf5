// A rerun over an existing pair: whatever stands at the key files' names, and wherever an
// interrupt lands, the key store afterwards holds the old pair or a new complete one, and
// nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/emulation.h"
#include "tests/support/fuse_image.h"
#include "tests/support/key_checks.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"
#include "tests/support/test_cpus.h"
#include "tests/support/test_random.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

using namespace std::chrono_literals;
using testing_support::TestRandom;

const fs::path kStrace = "/usr/bin/strace";
// Under qemu-user strace sees the emulator's system calls: its own (loading the program, its
// maps, its signal handling) come between the program's, so neither a count of calls nor a call
// picked from a first run is the program's.
constexpr char kTracesTheEmulator[] =
    "strace would trace qemu's own system calls with the program's";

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

// `plain` run under strace with `options`, its trace written to `trace`.
Invocation Traced(const Invocation& plain, const fs::path& trace,
                  const std::vector<std::string>& options) {
  Invocation invocation = plain;
  invocation.executable = kStrace.string();
  // LeakSanitizer stops the world with ptrace at exit, which a traced program cannot do.
  for (std::string& var : invocation.env) {
    if (var.starts_with("ASAN_OPTIONS=")) var += ":detect_leaks=0";
  }
  std::vector<std::string> argv = {"strace", "-o", trace.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), plain.argv.begin(), plain.argv.end());
  invocation.argv = argv;
  return invocation;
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
    return e2e::IsOldOrNewPair({oldPrivate_, oldPublic_, oldModulus_}, privateFile, publicFile,
                               isNew);
  }
  // A new complete pair at the key files' names.
  testing::AssertionResult IsNewPair() const {
    return e2e::IsNewPair({oldPrivate_, oldPublic_, oldModulus_}, PrivateFile(), PublicFile());
  }

  // Whether a hidden file, a temporary one, has appeared in the key store.
  bool StagingStarted() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(KeyStore(), error)) {
      if (entry.path().filename().string().starts_with(".")) return true;
    }
    return false;
  }

  // From `onStart`: waits, busily so that no moment slips by, until the run `pid` has ended,
  // has begun to stage (`whileStaging`) or else catches SIGINT, for at most `limit`; then sends
  // it `sig` after `delay`.
  void SignalAtItsMoment(pid_t pid, bool whileStaging, std::chrono::microseconds delay, int sig,
                         std::chrono::seconds limit) const {
    const auto giveUp = std::chrono::steady_clock::now() + Stretched(limit);
    while (!HasEnded(pid) && !(whileStaging ? StagingStarted() : CatchesSignal(pid, SIGINT)) &&
           std::chrono::steady_clock::now() < giveUp) {
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, sig);
  }

  // From `onStart`: waits as WaitUntil does, then runs `next` to its end.
  Outcome RunOnceReady(pid_t pid, const std::function<bool()>& ready, Invocation next) const {
    WaitUntil(pid, ready);
    next.timeout = Stretched(120s);
    return RunChild(next);
  }
  // From `onStart`: waits until `ready` or the run `pid` has ended, for at most a minute.
  void WaitUntil(pid_t pid, const std::function<bool()>& ready) const {
    const auto giveUp = std::chrono::steady_clock::now() + Stretched(60s);
    while (!ready() && !HasEnded(pid) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // The key store holds `names` and nothing else.
  testing::AssertionResult KeyStoreHoldsOnly(const std::set<std::string>& names) const {
    const std::set<std::string> entries = ListTree(KeyStore());
    if (entries == names) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure() << "the key store holds:";
    for (const std::string& entry : entries) failure << " " << entry;
    return failure;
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
    EXPECT_TRUE(IsNewPair());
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

// Both key names lead to one file: refused before anything is written, the names as they were.
struct SameFileCase {
  const char* name;
  std::function<void(const fs::path& privateFile, const fs::path& publicFile, const fs::path& side)>
      arrange;
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFileTest : public ReplacementTest, public testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFileTest, IsRefusedAndLeavesBothNamesAsTheyWere) {
  MakeOldPair();
  const fs::path side = Root() / "side";
  fs::create_directories(side);
  GetParam().arrange(PrivateFile(), PublicFile(), side);
  const std::set<std::string> storeBefore = ListTree(KeyStore()), sideBefore = ListTree(side);
  const std::string privateBefore = ReadFile(PrivateFile());

  ExpectLoggedOnly(RunChild(InProject({"api"})),
                   "open " + PublicFile().string() + ": same file as " + PrivateFile().string());
  EXPECT_EQ(ListTree(KeyStore()), storeBefore);
  EXPECT_EQ(ListTree(side), sideBefore);
  EXPECT_EQ(ReadFile(PrivateFile()), privateBefore);
  EXPECT_EQ(ReadFile(PublicFile()), privateBefore);
}

INSTANTIATE_TEST_SUITE_P(
    BothKeyNames, SameFileTest,
    testing::Values(SameFileCase{"HardLink",
                                 [](const fs::path& key, const fs::path& pub, const fs::path&) {
                                   fs::remove(pub);
                                   fs::create_hard_link(key, pub);
                                 }},
                    SameFileCase{"SymlinkToThePrivateKey",
                                 [](const fs::path& key, const fs::path& pub, const fs::path&) {
                                   fs::remove(pub);
                                   fs::create_symlink(key.filename(), pub);
                                 }},
                    SameFileCase{
                        "SymlinksToOneFile",
                        [](const fs::path& key, const fs::path& pub, const fs::path& side) {
                          fs::rename(key, side / "key");
                          fs::remove(pub);
                          fs::create_symlink(side / "key", key);
                          fs::create_symlink(side / "key", pub);
                        }}),
    CaseName<SameFileCase>);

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
  EXPECT_TRUE(IsNewPair());
}

// In a key store shared through the sticky bit, a key file of another user can be written but
// not renamed over. When it is the public key, the failure comes after the private key is in
// place, which then gets its old contents back; when it is the private key, nothing was
// renamed. Either way the old key kept aside until then is one the run may remove, and two
// runs leave the store as it was.
struct StickyCase {
  const char* name;
  bool privateKeyOfAnotherUser;  // the public key is always another user's
  const char* failing;           // the key file whose rename fails
  const char* privateMode;
};

void PrintTo(const StickyCase& c, std::ostream* os) { *os << c.name; }

class StickyStoreTest : public ReplacementTest, public testing::WithParamInterface<StickyCase> {};

TEST_P(StickyStoreTest, ARenameThatFailsPutsThePrivateKeyBackAndLeavesNothingBehind) {
  const StickyCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to two users";
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  if (const std::string refusal = RunWithoutPrivileges(invocation, Root()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  ASSERT_EQ(::lchown(KeyStore().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(KeyStore().c_str(), 01777), 0);
  for (const fs::path& file : {PrivateFile(), PublicFile()}) {
    if (file == PrivateFile() && !c.privateKeyOfAnotherUser) continue;
    ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  }
  const std::set<std::string> before = ListTree(KeyStore());

  for (int run = 0; run < 2; ++run) {
    ExpectLoggedOnly(RunChild(invocation),
                     "rename " + (KeyStore() / c.failing).string() + ": operation not permitted");
    EXPECT_EQ(ListTree(KeyStore()), before);
  }
  EXPECT_EQ(ReadFile(PrivateFile()), oldPrivate_);
  EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
  EXPECT_EQ(Octal(ModeOf(PrivateFile())), c.privateMode);
}

INSTANTIATE_TEST_SUITE_P(
    InASharedKeyStore, StickyStoreTest,
    testing::Values(StickyCase{"PublicKeyOfAnotherUser", false, "api.public.key", "0600"},
                    StickyCase{"PairOfAnotherUser", true, "api.private.key", "0666"}),
    CaseName<StickyCase>);

// The directory is flushed once both keys have their names: a failure there says so, by naming
// the key store rather than a key file, and leaves the new pair in place.
TEST_F_CPUS(2, ReplacementTest, AFailingFlushOfTheKeyStoreNamesItAndLeavesTheNewPair) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  // The two staged keys, then the directory.
  const Outcome outcome =
      RunChild(Traced(InProject({"api"}), Root() / "trace",
                      {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=3"}));
  ExpectLoggedOnly(outcome, "sync " + KeyStore().string() + "/: input/output error");
  EXPECT_TRUE(IsNewPair());
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
}

// --- A key store on a file system without hard links or modes -----------------------------------

class FatKeyStoreTest : public ReplacementTest,
                        public testing::WithParamInterface<FuseImageKind> {};

// No hard link keeps the old private key while the public one takes its name: a copy does, and a
// rename of the public key that fails gives the old private key back. Where no mode can be set,
// the new files keep the one they were made with.
TEST_P_CPUS(2, FatKeyStoreTest, RerunsAndAFailingPublicRenameKeepsTheOldPair) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  if (const std::string refusal = FuseImage::Unavailable(GetParam()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  FuseImage store;
  if (const std::string refusal = store.Mount(GetParam(), KeyStore()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  const Invocation plain = InProject({"api"});
  MakeOldPair();
  ExpectLoggedOnly(RunChild(plain), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsNewPair());
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));

  MakeOldPair();
  ExpectLoggedOnly(RunChild(Traced(plain, Root() / "trace",
                                   {"-e", "trace=rename", "-e", "inject=rename:error=EIO:when=2"})),
                   "rename " + PublicFile().string() + ": input/output error");
  EXPECT_EQ(ReadFile(PrivateFile()), oldPrivate_);
  EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
}

INSTANTIATE_TEST_SUITE_P(ThroughFuse, FatKeyStoreTest, testing::Values(kExFatImage, kFatImage),
                         CaseName<FuseImageKind>);

// --- Runs of one key name that overlap ---------------------------------------------------------

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first run stops for a while between its two renames, with its new private key in place
// and the old public key beside it; the second run of the same name starts then. The second
// waits for the first to finish, and the last pair written is whole.
TEST_F_CPUS(2, ReplacementTest, ARunStartedWhileAnotherIsInsideItsCommitLeavesAMatchingPair) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  const Invocation plain = InProject({"api"});
  // Long enough that, without taking turns, the second run would be done before the first
  // goes on; taking turns does not depend on it.
  Invocation slowed =
      Traced(plain, Root() / "trace",
             {"-e", "trace=rename", "-e", "inject=rename:delay_enter=3000000:when=2"});
  slowed.timeout = Stretched(120s);
  const ino_t oldInode = InodeOf(PrivateFile());
  Outcome second;
  slowed.onStart = [&](pid_t pid) {
    second = RunOnceReady(
        pid, [&] { return InodeOf(PrivateFile()) != oldInode; }, plain);
  };

  const Outcome first = RunChild(slowed);

  ExpectLoggedOnly(first, SuccessMessage(Project().string(), "api"));
  ExpectLoggedOnly(second, SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
  EXPECT_NE(PrivateModulus(PrivateFile()), oldModulus_);
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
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
    ASSERT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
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
TEST_F_CPUS(2, InterruptTest, AtEveryFileSystemCallLeavesTheOldPairOrTheNew) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  const Invocation plain = InProject({"api"});
  auto traced = [&](const std::vector<std::string>& options) {
    return Traced(plain, Root() / "trace", options);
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
TEST_F_CPUS(2, InterruptTest, AtRandomMomentsLeavesTheOldPairOrTheNew) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see signal handlers in";
  PAIRFORGE_SKIP_UNDER_EMULATION(kNoHandlerToSee);
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  const auto start = std::chrono::steady_clock::now();
  RestoreOldPair();
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  TestRandom random;
  Tally tally;
  for (const bool whileWriting : {false, true}) {
    for (int run = 0; run < 100; ++run) {
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(
          0, whileWriting ? 300 : runTime.count())(random.engine()));
      invocation.onStart = [&, delay, whileWriting](pid_t pid) {
        SignalAtItsMoment(pid, whileWriting, delay, SIGINT, 10s);
      };
      RunAndCheck(invocation, tally,
                  (whileWriting ? "while writing, " : "") + std::to_string(delay.count()) + " µs");
      if (HasFatalFailure()) return;
    }
  }
  std::cout << "at random moments: " << tally << "\n";
  EXPECT_GT(tally.status2, 0);
}

// SIGKILL can't be caught: a run killed while it stages leaves its temporary files, and one
// killed inside its commit the backup of the old private key too, or a new private key beside
// the old public key. The next ordinary run takes all of that away and leaves one whole pair.
TEST_F_CPUS(2, ReplacementTest, ARunKilledAtARandomMomentIsClearedUpByTheNextRun) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see signal handlers in";
  MakeOldPair();
  Invocation killed = InProject({"api"});
  const Invocation ordinary = InProject({"api"});
  TestRandom random;
  int runs = 0, leftBehind = 0;
  for (int run = 0; run < 60; ++run) {
    // A third over the whole run, the rest once the first temporary file is there: the files
    // take a sliver of the run that random moments would hardly ever find.
    const bool whileStaging = run % 3 != 0;
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, whileStaging ? 2000 : 200000)(random.engine()));
    killed.onStart = [&, delay, whileStaging](pid_t pid) {
      SignalAtItsMoment(pid, whileStaging, delay, SIGKILL, 20s);
    };
    SCOPED_TRACE((whileStaging ? "while staging, " : "") + std::to_string(delay.count()) + " µs");
    const Outcome outcome = RunChild(killed);
    ++runs;
    ASSERT_TRUE(outcome.exited || outcome.signal == SIGKILL) << outcome;
    if (ListTree(KeyStore()).size() > 2) ++leftBehind;

    ExpectLoggedOnly(RunChild(ordinary), SuccessMessage(Project().string(), "api"));
    ASSERT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
    ASSERT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
    ASSERT_EQ(Octal(ModeOf(PrivateFile())), "0600");
  }
  std::cout << runs << " runs killed at random moments, " << leftBehind
            << " left files beside the pair, none after the next run\n";
}

// --- Every signal that ends a run ---------------------------------------------------------------

struct EndingSignal {
  const char* name;  // without SIG
  int sig;
  bool console = false;  // an interrupt, which ends the run with status 2
};

void PrintTo(const EndingSignal& c, std::ostream* os) { *os << c.name; }

class EndingSignalTest : public InterruptTest, public testing::WithParamInterface<EndingSignal> {};

// strace hands the signal to the run at one of two calls: the flush of the staged private key,
// while both temporary files are not yet complete, and the second rename, inside the commit,
// where it waits for the commit's end. Either way no temporary file is left, and the pair is
// the old one or the new one, and the run ends as the signal ends it.
TEST_P_CPUS(2, EndingSignalTest, LeavesNoStagedFileAndTheOldPairOrTheNew) {
  const EndingSignal& c = GetParam();
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  Invocation plain = InProject({"api"});
  // AddressSanitizer reports the faults it catches and exits with a status of its own; here the
  // tool's handling is what counts.
  const std::string leaveFaults = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
  auto asan = std::ranges::find_if(
      plain.env, [](const std::string& var) { return var.starts_with("ASAN_OPTIONS="); });
  if (asan == plain.env.end()) {
    plain.env.push_back("ASAN_OPTIONS=" + leaveFaults);
  } else {
    *asan += ":" + leaveFaults;
  }
  for (const auto& [at, isNewAfter] : {std::pair{"fsync:when=1", false}, {"rename:when=2", true}}) {
    SCOPED_TRACE(at);
    RestoreOldPair();
    const std::string inject = std::string("inject=") + at + ":signal=" + std::to_string(c.sig);
    const Outcome outcome =
        RunChild(Traced(plain, Root() / "trace", {"-e", "trace=fsync,rename", "-e", inject}));
    if (c.console) {
      EXPECT_TRUE(outcome.exited && outcome.status == 2) << outcome;
    } else {
      EXPECT_EQ(outcome.signal, c.sig) << outcome;
      EXPECT_FALSE(outcome.coreDumped);
    }
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
    bool isNew = false;
    EXPECT_TRUE(IsOldOrNewPair(PrivateFile(), PublicFile(), isNew));
    EXPECT_EQ(isNew, isNewAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    MidRun, EndingSignalTest,
    testing::Values(EndingSignal{"HUP", SIGHUP, true}, EndingSignal{"INT", SIGINT, true},
                    EndingSignal{"QUIT", SIGQUIT, true}, EndingSignal{"TERM", SIGTERM, true},
                    EndingSignal{"ILL", SIGILL}, EndingSignal{"TRAP", SIGTRAP},
                    EndingSignal{"ABRT", SIGABRT}, EndingSignal{"BUS", SIGBUS},
                    EndingSignal{"FPE", SIGFPE}, EndingSignal{"USR1", SIGUSR1},
                    EndingSignal{"SEGV", SIGSEGV}, EndingSignal{"USR2", SIGUSR2},
                    EndingSignal{"ALRM", SIGALRM}, EndingSignal{"STKFLT", SIGSTKFLT},
                    EndingSignal{"XCPU", SIGXCPU}, EndingSignal{"VTALRM", SIGVTALRM},
                    EndingSignal{"PROF", SIGPROF}, EndingSignal{"IO", SIGIO},
                    EndingSignal{"PWR", SIGPWR}, EndingSignal{"SYS", SIGSYS},
                    EndingSignal{"RTMIN", SIGRTMIN}, EndingSignal{"RTMAX", SIGRTMAX}),
    CaseName<EndingSignal>);

// --- When the give-back fails, and who may take turns ----------------------------------------

// A disk that fails every rename from the public key's on: the private key can't get its old
// file back either. The old private key then stays under its second name, which the line gives.
TEST_F_CPUS(2, ReplacementTest, AFailedGiveBackKeepsTheOldPrivateKeyWhereTheLineSays) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  const Outcome outcome =
      RunChild(Traced(InProject({"api"}), Root() / "trace",
                      {"-e", "trace=rename", "-e", "inject=rename:error=EIO:when=2+"}));
  const std::string prefix = "rename " + PublicFile().string() + ": input/output error; the old " +
                             PrivateFile().string() + " is kept as ";
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  const std::size_t at = outcome.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << outcome.err;
  const fs::path kept =
      outcome.err.substr(at + prefix.size(), outcome.err.size() - at - prefix.size() - 1);
  EXPECT_TRUE(IsOneLogLine(outcome.err, prefix + kept.string()));
  EXPECT_EQ(kept.parent_path(), KeyStore());
  EXPECT_EQ(ReadFile(kept), oldPrivate_);
  EXPECT_EQ(Octal(ModeOf(kept)), "0600");
  EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
  EXPECT_NE(ReadFile(PrivateFile()), oldPrivate_);

  // A run that succeeds then leaves its pair alone.
  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
}

// A file that is not there yet, reached by two spellings, is one file: refused as such before
// anything is written, with or without the lock.
struct AbsentSameFileCase {
  const char* name;
  // Makes the links in the key store, which holds no key file; `side` is beside the project.
  std::function<void(const fs::path& privateFile, const fs::path& publicFile, const fs::path& side)>
      arrange;
};

void PrintTo(const AbsentSameFileCase& c, std::ostream* os) { *os << c.name; }

class AbsentSameFileTest : public ReplacementTest,
                           public testing::WithParamInterface<AbsentSameFileCase> {};

TEST_P(AbsentSameFileTest, IsRefusedBeforeAnythingIsWritten) {
  const fs::path side = Root() / "side";
  fs::create_directories(side);
  fs::create_directories(KeyStore());
  GetParam().arrange(PrivateFile(), PublicFile(), side);
  const std::set<std::string> storeBefore = ListTree(KeyStore());

  ExpectLoggedOnly(RunChild(InProject({"api"})),
                   "open " + PublicFile().string() + ": same file as " + PrivateFile().string());
  EXPECT_EQ(ListTree(KeyStore()), storeBefore);
  EXPECT_EQ(ListTree(side), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    NotThereYet, AbsentSameFileTest,
    testing::Values(AbsentSameFileCase{"PublicLinkedToTheAbsentPrivate",
                                       [](const fs::path&, const fs::path& pub, const fs::path&) {
                                         fs::create_symlink("./api.private.key", pub);
                                       }},
                    AbsentSameFileCase{
                        "BothLinkedToOneAbsentFileByTwoSpellings",
                        [](const fs::path& key, const fs::path& pub, const fs::path& side) {
                          fs::create_symlink(side / "k", key);
                          fs::create_symlink("../../../side/k", pub);
                        }}),
    CaseName<AbsentSameFileCase>);

// The lock line a run writes without date and time, for the key store.
std::string CannotLockLine(const fs::path& store, const std::string& why) {
  return "pairforge: cannot lock " + store.string() + "/ (" + why +
         "); runs that replace key files there must not overlap\n";
}
// Held by this process, the test.
std::string WaitingLine(const fs::path& store) {
  return "pairforge: waiting for another run that replaces key files in " + store.string() +
         "/ (held by process " + std::to_string(::getpid()) + ")\n";
}

// `outcome` wrote `line` and then its one log line, `message`.
testing::AssertionResult SaidThenLogged(const Outcome& outcome, const std::string& line,
                                        const std::string& message) {
  if (!outcome.exited || outcome.status != 0) return testing::AssertionFailure() << outcome;
  if (!outcome.err.starts_with(line)) {
    return testing::AssertionFailure()
           << "\"" << outcome.err << "\" does not start with \"" << line << "\"";
  }
  return IsOneLogLine(outcome.err.substr(line.size()), message);
}

// A run that can't lock the key store says so. Another run that can, and that commits while the
// first has staged its files, leaves them alone: the first still has them to rename.
TEST_F_CPUS(3, ReplacementTest, ALockedRunLeavesTheStagedFilesOfARunWithoutTheLock) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  PAIRFORGE_SKIP_UNDER_EMULATION(kTracesTheEmulator);
  MakeOldPair();
  const Invocation plain = InProject({"api"});
  // No lock of the key store (the third flock: the two before hold the staged files, as they
  // are made), and a long pause before the first rename, with both files staged.
  Invocation unlocked =
      Traced(plain, Root() / "trace",
             {"-e", "trace=flock,rename", "-e", "inject=flock:error=ENOLCK:when=3", "-e",
              "inject=rename:delay_enter=3000000:when=1"});
  unlocked.timeout = Stretched(120s);
  Outcome locked;
  unlocked.onStart = [&](pid_t pid) {
    // Both staged files are there: the next call is the lock, then the delayed rename.
    locked = RunOnceReady(
        pid, [&] { return ListTree(KeyStore()).size() >= 4; }, plain);
  };

  const Outcome first = RunChild(unlocked);

  EXPECT_TRUE(SaidThenLogged(first, CannotLockLine(KeyStore(), "no locks available"),
                             SuccessMessage(Project().string(), "api")));
  ExpectLoggedOnly(locked, SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
}

// A lock held by someone else: the run says so once, after a few seconds, and waits on. It
// goes on when the holder lets go, and an interrupt still ends it, the old pair in place.
TEST_F(ReplacementTest, ARunBehindAHeldLockSaysSoAndWaits) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "released");
    MakeOldPair();
    const int holder = ::open(KeyStore().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Invocation invocation = InProject({"api"});
    invocation.timeout = Stretched(60s);
    // Both files staged, the run waits for the lock: three seconds of quiet, then its line.
    const auto staged = [&] { return ListTree(KeyStore()).size() >= 4; };
    const auto hold = 3s + Stretched(2s);
    std::optional<std::chrono::steady_clock::time_point> since;
    if (interrupted) {
      invocation.interruptWhen = [&] {
        if (!since && staged()) since = std::chrono::steady_clock::now();
        return since && std::chrono::steady_clock::now() - *since > hold;
      };
    } else {
      invocation.onStart = [&](pid_t pid) {
        WaitUntil(pid, staged);
        std::this_thread::sleep_for(hold);
        ::close(holder);
      };
    }
    const Outcome outcome = RunChild(invocation);
    if (interrupted) {
      ::close(holder);
      ASSERT_TRUE(outcome.exited) << outcome;
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.err, WaitingLine(KeyStore()));
      EXPECT_EQ(ReadFile(PrivateFile()), oldPrivate_);
      EXPECT_EQ(ReadFile(PublicFile()), oldPublic_);
    } else {
      EXPECT_TRUE(SaidThenLogged(outcome, WaitingLine(KeyStore()),
                                 SuccessMessage(Project().string(), "api")));
      EXPECT_TRUE(IsNewPair());
    }
    EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
  }
}

// A caller that leaves an interrupt ignored (nohup, a trap) keeps it so: the signal arrives
// while the run stages its files, and the run goes on to its end.
struct IgnoredCase {
  const char* name;
  int sig;
  // The program and its arguments that run the tool at `program` with the key name api.
  std::vector<std::string> (*argv)(const std::string& program);
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredInterruptTest : public ReplacementTest,
                             public testing::WithParamInterface<IgnoredCase> {};

TEST_P_CPUS(2, IgnoredInterruptTest, StaysIgnoredAndTheRunSucceeds) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc to see signal handlers in";
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  const std::vector<std::string> argv = GetParam().argv(invocation.executable);
  invocation.executable = argv[0];
  invocation.argv = argv;
  invocation.onStart = [&](pid_t pid) {
    SignalAtItsMoment(pid, true, std::chrono::microseconds(0), GetParam().sig, 20s);
  };
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(IsNewPair());
  EXPECT_TRUE(KeyStoreHoldsOnly(kApiPairOnly));
}

INSTANTIATE_TEST_SUITE_P(
    ByTheCaller, IgnoredInterruptTest,
    testing::Values(
        IgnoredCase{
            "NohupHangup", SIGHUP,
            [](const std::string& program) {
              std::vector<std::string> argv = {"/usr/bin/nohup"};
              std::ranges::copy(ArgvStarting(program, {program, "api"}), std::back_inserter(argv));
              return argv;
            }},
        IgnoredCase{
            "TrapTerm", SIGTERM,
            [](const std::string& program) {
              std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh"};
              std::ranges::copy(ArgvStarting(program, {program, "api"}), std::back_inserter(argv));
              return argv;
            }}),
    CaseName<IgnoredCase>);

// exFAT takes names of 255 UTF-16 units, the kernel 255 bytes: a key file's name of three-byte
// characters near that length gives temporary names that are cut, and cut between characters
// exFAT refuses them. After no, one or two ASCII bytes, wherever the cut falls, two of the
// three names have a character there.
TEST_F_CPUS(2, ReplacementTest, OnExFatALongKeyNameOfThreeByteCharactersIsWritten) {
  if (const std::string refusal = FuseImage::Unavailable(kExFatImage); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  FuseImage store;
  if (const std::string refusal = store.Mount(kExFatImage, KeyStore()); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  for (const std::size_t ascii : {0u, 1u, 2u}) {
    // With ".private.key", 255 bytes at most.
    std::string name(ascii, 'k');
    while (name.size() + 3 + 12 <= 255) name += "\xe2\x82\xac";  // €
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::to_string(ascii) + " ASCII bytes first, " + (run == 0 ? "new" : "rerun"));
      ExpectLoggedOnly(RunChild(InProject({name})), SuccessMessage(Project().string(), name));
      EXPECT_TRUE(IsCompletePair(KeyStore() / (name + ".private.key"),
                                 KeyStore() / (name + ".public.key")));
      EXPECT_TRUE(KeyStoreHoldsOnly({name + ".private.key", name + ".public.key"}));
    }
    fs::remove(KeyStore() / (name + ".private.key"));
    fs::remove(KeyStore() / (name + ".public.key"));
  }
}

}  // namespace
}  // namespace e2e
