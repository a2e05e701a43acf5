// A key store shared with what the model can't stand in for: runs in other pid namespaces, a
// process that is its namespace's first, and the kernel's own rules.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/emulation.h"
#include "tests/support/key_checks.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"
#include "tests/support/test_cpus.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

using namespace std::chrono_literals;

const fs::path kUnshare = "/usr/bin/unshare";

// Why runs in pid namespaces of their own can't be made here, or "".
std::string NoPidNamespaces() {
  if (::geteuid() != 0) return "needs root for unshare --pid --mount-proc";
  if (!fs::exists(kUnshare)) return "no " + kUnshare.string();
  return "";
}

// `plain` run as the first process of a pid namespace of its own, with a /proc of that
// namespace: as in a container. unshare waits for it and ends as it ended.
Invocation Namespaced(const Invocation& plain) {
  Invocation invocation = plain;
  invocation.executable = kUnshare.string();
  invocation.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--"};
  // A cross build's program under its emulator, which is then the namespace's first process.
  std::ranges::copy(ArgvStarting(plain.executable, plain.argv),
                    std::back_inserter(invocation.argv));
  return invocation;
}

// The process that unshare `pid` started, as this namespace numbers it; 0 until there is one.
pid_t ChildOf(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::ifstream children(path);
  pid_t child = 0;
  children >> child;
  return child;
}

// Sends `sig` to the process that unshare `pid` started. Never to pid 0, which would signal this
// test's own process group (and ctest with it), should that process be gone already.
void SignalChildOf(pid_t pid, int sig) {
  if (const pid_t child = ChildOf(pid); child > 0) {
    ::kill(child, sig);
  } else {
    ADD_FAILURE() << "process " << pid << " has no child to signal";
  }
}

// The key store locked as a run locks it, until Release or the end of the scope.
class HeldStore {
 public:
  explicit HeldStore(const fs::path& store)
      : fd_(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) Release();
  }
  ~HeldStore() { Release(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;
  bool held() const { return fd_ >= 0; }
  // Whether the lock of `store` may be taken now.
  static bool Free(const fs::path& store) {
    const int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A run over a pair that an earlier run made.
class SharedStoreTest : public PairforgeTest {
 protected:
  fs::path PrivateFile() const { return KeyStore() / "api.private.key"; }
  fs::path PublicFile() const { return KeyStore() / "api.public.key"; }

  void MakeOldPair() {
    ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
    old_ = {ReadFile(PrivateFile()), ReadFile(PublicFile()), PrivateModulus(PrivateFile())};
  }
  testing::AssertionResult OldPairStands() const {
    bool isNew = true;
    auto pair = IsOldOrNewPair(old_, PrivateFile(), PublicFile(), isNew);
    if (!pair) return pair;
    if (isNew) return testing::AssertionFailure() << "a new pair replaced the old one";
    return testing::AssertionSuccess();
  }
  testing::AssertionResult NewPairStands() const {
    return IsNewPair(old_, PrivateFile(), PublicFile());
  }
  // Both files of a run staged: the key store holds them beside the pair.
  bool Staged() const { return ListTree(KeyStore()).size() >= 4; }
  // From `onStart`: waits until `ready` or the run `pid` has ended, for at most a minute.
  static void WaitUntil(pid_t pid, const std::function<bool()>& ready) {
    const auto giveUp = std::chrono::steady_clock::now() + Stretched(60s);
    while (!ready() && !HasEnded(pid) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(1ms);
    }
  }

  PairBefore old_;
};

// --- Links and files that another user put into a shared store -----------------------------------

// The cases that switch the kernel's rules below take turns, across the test processes, for all
// that they do: a rule switched on by one would stop another's own look through a link it
// planted.
class KernelRuleTurn {
 public:
  KernelRuleTurn() : fd_(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~KernelRuleTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  KernelRuleTurn(const KernelRuleTurn&) = delete;
  KernelRuleTurn& operator=(const KernelRuleTurn&) = delete;

 private:
  int fd_;
};

// A rule of the kernel's for sticky directories that others may write (fs.protected_symlinks,
// fs.protected_regular): switched on for the life of this object where it is off and we may
// switch it (as root; Debian switches both on by default), and put back as it was after. Only
// while a KernelRuleTurn is held.
class KernelRule {
 public:
  explicit KernelRule(const std::string& name) : path_("/proc/sys/fs/" + name) {
    std::ifstream(path_) >> was_;
    if (was_ == "0") {
      std::ofstream on(path_);
      set_ = static_cast<bool>(on << "1" << std::flush);
    }
  }
  ~KernelRule() {
    if (set_) std::ofstream(path_) << was_;
  }
  KernelRule(const KernelRule&) = delete;
  KernelRule& operator=(const KernelRule&) = delete;
  bool applies() const {
    std::string now;
    std::ifstream(path_) >> now;
    return !now.empty() && now != "0";
  }

 private:
  std::string path_;
  std::string was_;
  bool set_ = false;
};

// Whether the kernel lets `user` open `path`, as `flags` says: its own verdict on a link or a
// file in a sticky directory, for comparison with the tool's.
bool KernelOpens(const fs::path& path, int flags, const Identity& user) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct PlantedCase {
  const char* name;
  const char* storeOwner;  // "root" or "nobody", as are the others
  const char* runner;
  const char* planter;  // owner of the link at the private key's name, or of the key file
  bool link;            // a link to a file of the runner's, else the key file itself
  bool followed;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedTest : public SharedStoreTest, public testing::WithParamInterface<PlantedCase> {
 protected:
  static constexpr uid_t kStranger = 12345;
  static Identity Of(const std::string& who) {
    if (who == "root") return {0, 0};
    if (who == "stranger") return {kStranger, kStranger};
    const passwd* nobody = ::getpwnam("nobody");
    return {nobody->pw_uid, nobody->pw_gid};
  }
};

// In a sticky key store that others may write (mode 1777, as /tmp), a link at a key file's name
// is followed, and a key file replaced, only where the kernel would open it for the run: the
// link or file is the runner's own or the store owner's. Anything else is refused before
// anything is written, in the kernel's words, whatever the kernel's own setting: it may have
// been planted by another user, who would be handed the private key, or have a file of the
// runner's replaced. The tool's verdict is compared with the kernel's where the kernel applies
// its rule (it is switched on here for the test where it is off, and put back).
TEST_P(PlantedTest, IsFollowedOnlyWhereTheKernelWouldFollowIt) {
  const PlantedCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the store to two users";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  const KernelRuleTurn turn;
  MakeOldPair();
  const fs::path side = Root() / "side";
  fs::create_directories(side);
  const fs::path target = side / "api.private.key";
  if (c.link) {
    fs::rename(PrivateFile(), target);
    fs::create_symlink(target, PrivateFile());
  }
  Invocation invocation = InProject({"api"});
  if (std::string(c.runner) == "nobody") {
    ASSERT_EQ(RunWithoutPrivileges(invocation, Root()), "");
  }
  const Identity runner = Of(c.runner);
  for (const fs::path& file : {PublicFile(), c.link ? target : PrivateFile()}) {
    ASSERT_EQ(::lchown(file.c_str(), runner.uid, runner.gid), 0) << file;
  }
  const Identity planter = Of(c.planter);
  ASSERT_EQ(::lchown(PrivateFile().c_str(), planter.uid, planter.gid), 0);
  const Identity storeOwner = Of(c.storeOwner);
  ASSERT_EQ(::lchown(KeyStore().c_str(), storeOwner.uid, storeOwner.gid), 0);
  ASSERT_EQ(::chmod(KeyStore().c_str(), 01777), 0);
  const std::set<std::string> storeBefore = ListTree(KeyStore());
  const std::string privateBefore = ReadFile(c.link ? target : PrivateFile());

  const Outcome outcome = RunChild(invocation);

  if (c.followed) {
    ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
    EXPECT_TRUE(IsCompletePair(c.link ? target : PrivateFile(), PublicFile()));
  } else {
    ExpectLoggedOnly(outcome, "open " + PrivateFile().string() + ": permission denied");
    EXPECT_EQ(ReadFile(c.link ? target : PrivateFile()), privateBefore);
    EXPECT_EQ(ReadFile(PublicFile()), old_.publicText);
  }
  EXPECT_EQ(ListTree(KeyStore()), storeBefore);
  EXPECT_EQ(fs::is_symlink(PrivateFile()), c.link);
  // The kernel's verdict on the same name for the same user: following the link, or opening
  // the file as a new file's creation would (O_CREAT).
  const KernelRule rule(c.link ? "protected_symlinks" : "protected_regular");
  if (rule.applies()) {
    EXPECT_EQ(KernelOpens(PrivateFile(), c.link ? O_RDONLY : O_WRONLY | O_CREAT, runner),
              c.followed)
        << "the kernel's own rule says otherwise";
  } else {
    std::cout
        << "the kernel's rule is off and can't be switched on: compared with the table only\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    InAStickyStoreOthersMayWrite, PlantedTest,
    testing::Values(
        PlantedCase{"TheRunnersOwnLink", "root", "root", "root", true, true},
        PlantedCase{"AnotherUsersLinkForRoot", "root", "root", "nobody", true, false},
        PlantedCase{"TheStoreOwnersLinkForRoot", "nobody", "root", "nobody", true, true},
        PlantedCase{"TheStoreOwnersLinkForAUser", "root", "nobody", "root", true, true},
        PlantedCase{"AStrangersLinkForAUser", "root", "nobody", "stranger", true, false},
        PlantedCase{"AUsersOwnLink", "root", "nobody", "nobody", true, true},
        PlantedCase{"AnotherUsersFileForRoot", "root", "root", "nobody", false, false},
        PlantedCase{"TheStoreOwnersFileForRoot", "nobody", "root", "nobody", false, true}),
    CaseName<PlantedCase>);

// --- What a run relies on, read under the lock; what it leaves, said -----------------------------

// A chmod and a chown of the old files made while the run waits for another run's lock are
// kept: the looks that the new files take over are read once the lock is taken.
TEST_F_CPUS(2, SharedStoreTest, LooksChangedWhileTheRunWaitsAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  MakeOldPair();
  HeldStore holder(KeyStore());
  ASSERT_TRUE(holder.held());
  Invocation invocation = InProject({"api"});
  invocation.onStart = [&](pid_t pid) {
    WaitUntil(pid, [&] { return Staged(); });
    ::chmod(PrivateFile().c_str(), 0400);
    ::chmod(PublicFile().c_str(), 0604);
    std::ignore = ::chown(PublicFile().c_str(), nobody->pw_uid, nobody->pw_gid);
    holder.Release();
  };
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(NewPairStands());
  EXPECT_EQ(Octal(ModeOf(PrivateFile())), "0400");
  EXPECT_EQ(Octal(ModeOf(PublicFile())), "0604");
  struct stat st {};
  ASSERT_EQ(::stat(PublicFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
}

// A store that its user may write but not read (root's, mode 0733, the pair the user's) can be
// neither locked nor flushed: the run says both, and replaces the pair. So does a run that makes
// the store in a project whose directory it can't read.
TEST_F(SharedStoreTest, AStoreThatCantBeReadSaysItIsNeitherLockedNorFlushed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the store to root and the pair away";
  MakeOldPair();
  Invocation invocation = InProject({"api"});
  ASSERT_EQ(RunWithoutPrivileges(invocation, Root()), "");
  ASSERT_EQ(::lchown(KeyStore().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(KeyStore().c_str(), 0733), 0);
  const std::string store = KeyStore().string() + "/";
  const Outcome outcome = RunChild(invocation);
  const std::string lines =
      "pairforge: cannot lock " + store +
      " (permission denied); runs that replace key files there must not overlap\n"
      "pairforge: cannot flush " +
      store +
      " (permission denied); a power loss soon after may undo what was made or renamed there\n";
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  ASSERT_TRUE(outcome.err.starts_with(lines)) << outcome.err;
  EXPECT_TRUE(
      IsOneLogLine(outcome.err.substr(lines.size()), SuccessMessage(Project().string(), "api")));
  ::chmod(KeyStore().c_str(), 0755);
  EXPECT_TRUE(NewPairStands());
  EXPECT_EQ(ListTree(KeyStore()), kApiPairOnly);

  // The store made anew, in a project that its user may write but not read.
  fs::remove_all(Project() / "static");
  ASSERT_EQ(::lchown(Project().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(Project().c_str(), 0733), 0);
  const Outcome anew = RunChild(invocation);
  const std::string line = "pairforge: cannot flush " + Project().string() +
                           "/ (permission denied); a power loss soon after may undo what was "
                           "made or renamed there\n";
  ::chmod(Project().c_str(), 0755);
  ASSERT_TRUE(anew.exited && anew.status == 0) << anew;
  ASSERT_TRUE(anew.err.starts_with(line)) << anew.err;
  EXPECT_TRUE(
      IsOneLogLine(anew.err.substr(line.size()), SuccessMessage(Project().string(), "api")));
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
}

// A store where names may be made but not removed (chattr +a): the commit can't rename, and the
// line names every file that stays (both staged keys and the old private key's second name).
TEST_F(SharedStoreTest, AnAppendOnlyStoreNamesEveryFileLeft) {
  const fs::path chattr = "/usr/bin/chattr";
  if (::geteuid() != 0 || !fs::exists(chattr)) GTEST_SKIP() << "needs root and chattr";
  MakeOldPair();
  if (std::system(("/usr/bin/chattr +a " + KeyStore().string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system of " << KeyStore() << " has no append-only directories";
  }
  const Outcome outcome = RunChild(InProject({"api"}));
  const std::set<std::string> left = ListTree(KeyStore());
  std::ignore = std::system(("/usr/bin/chattr -a " + KeyStore().string()).c_str());
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  ASSERT_TRUE(
      outcome.err.contains("rename " + PrivateFile().string() + ": operation not permitted"))
      << outcome.err;
  EXPECT_EQ(left.size(), 5u) << outcome.err;
  for (const std::string& name : left) {
    if (name == "api.private.key" || name == "api.public.key") continue;
    EXPECT_TRUE(outcome.err.contains((KeyStore() / name).string()))
        << name << " is left and not named in: " << outcome.err;
  }
  EXPECT_TRUE(OldPairStands());
}

// --- Access lists --------------------------------------------------------------------------------

const fs::path kSetfacl = "/usr/bin/setfacl";
const fs::path kGetfacl = "/usr/bin/getfacl";

// The entries of `file`'s access list as getfacl prints them, without its comments.
std::string AccessList(const fs::path& file) {
  const std::string command =
      kGetfacl.string() + " --omit-header --absolute-names " + file.string() + " 2>&1";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    ::pclose(out);
  }
  return text;
}

bool SetAccessList(const std::string& options, const fs::path& file) {
  return std::system((kSetfacl.string() + " " + options + " " + file.string()).c_str()) == 0;
}

// A rerun keeps the old public key's access list (read as getfacl reads it), and the new private
// key has none beyond its owner's mode, whatever the old one's list or the store's default list
// names; a list changed while the run waits is the one taken.
TEST_F_CPUS(2, SharedStoreTest, ARerunKeepsThePublicKeysAccessListAndGivesThePrivateKeyNone) {
  if (!fs::exists(kSetfacl) || !fs::exists(kGetfacl)) GTEST_SKIP() << "no setfacl (Debian: acl)";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  MakeOldPair();
  if (!SetAccessList("-m u:nobody:r", PublicFile())) {
    GTEST_SKIP() << "the file system of " << KeyStore() << " keeps no access lists";
  }
  ASSERT_TRUE(SetAccessList("-m u:nobody:r", PrivateFile()));
  ASSERT_TRUE(SetAccessList("-d -m u:nobody:rw", KeyStore()));
  const std::string publicList = AccessList(PublicFile());
  ASSERT_TRUE(publicList.contains("user:nobody:r--")) << publicList;

  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(NewPairStands());
  EXPECT_EQ(AccessList(PublicFile()), publicList);
  EXPECT_EQ(AccessList(PrivateFile()), "user::rw-\ngroup::---\nother::---\n\n");
  EXPECT_EQ(Octal(ModeOf(PrivateFile())), "0600");

  // Changed while the next run waits.
  HeldStore holder(KeyStore());
  ASSERT_TRUE(holder.held());
  Invocation invocation = InProject({"api"});
  std::string changed;
  invocation.onStart = [&](pid_t pid) {
    WaitUntil(pid, [&] { return Staged(); });
    SetAccessList("-m g:nogroup:r", PublicFile());
    changed = AccessList(PublicFile());
    holder.Release();
  };
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(changed.contains("group:nogroup:r--")) << changed;
  EXPECT_EQ(AccessList(PublicFile()), changed);
}

// --- Programs that watch or lease the old files --------------------------------------------------

std::atomic<int> leaseBreaks = 0;
extern "C" void CountLeaseBreak(int) { ++leaseBreaks; }

// A reader that holds a lease on each old key file (F_SETLEASE, as a server that caches a key
// does) is never told to let go: a rerun never opens them for writing. The run succeeds, and
// the leases stand.
TEST_F(SharedStoreTest, AReadLeaseOnTheOldFilesIsNotBroken) {
  MakeOldPair();
  struct sigaction counting {
  }, before{};
  counting.sa_handler = CountLeaseBreak;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGIO, &counting, &before), 0);
  leaseBreaks = 0;
  std::vector<int> leases;
  for (const fs::path& file : {PrivateFile(), PublicFile()}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    leases.push_back(fd);
    ASSERT_EQ(::fcntl(fd, F_SETOWN, ::getpid()), 0);
    ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_RDLCK), 0) << file << ": " << std::strerror(errno);
  }
  const Outcome outcome = RunChild(InProject({"api"}));
  std::vector<int> held;
  for (const int fd : leases) {
    held.push_back(::fcntl(fd, F_GETLEASE));
    ::close(fd);
  }
  ::sigaction(SIGIO, &before, nullptr);
  ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
  EXPECT_EQ(leaseBreaks, 0);
  EXPECT_EQ(held, (std::vector<int>{F_RDLCK, F_RDLCK}));
  EXPECT_TRUE(NewPairStands());
}

// A watcher of the old key files (inotify, as a server that reloads a key it sees written) sees
// neither written nor closed after writing: a rerun replaces them by their names alone.
TEST_F(SharedStoreTest, AWatcherOfTheOldFilesSeesThemNeitherWrittenNorClosedAfterWriting) {
  MakeOldPair();
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  for (const fs::path& file : {PrivateFile(), PublicFile()}) {
    ASSERT_GE(::inotify_add_watch(watcher, file.c_str(), IN_ALL_EVENTS), 0) << file;
  }
  const Outcome outcome = RunChild(InProject({"api"}));
  std::vector<std::string> written;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watcher, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_MODIFY) != 0) written.push_back("IN_MODIFY");
      if ((event->mask & IN_CLOSE_WRITE) != 0) written.push_back("IN_CLOSE_WRITE");
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watcher);
  ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_TRUE(NewPairStands());
}

// --- Runs in other pid namespaces ----------------------------------------------------------------

// Runs of one key name from the host and from two loops of runs in pid namespaces of their own,
// at once on one store: a process id means nothing across them, and none takes another's
// staged files for a dead run's. Every run succeeds, and a whole pair is left alone.
TEST_F_CPUS(3, SharedStoreTest, RunsFromThreePidNamespacesAtOnceAllSucceed) {
  if (const std::string refusal = NoPidNamespaces(); !refusal.empty()) GTEST_SKIP() << refusal;
  MakeOldPair();
  constexpr int kRuns = 25;
  const Invocation plain = InProject({"api"});
  const std::string message = SuccessMessage(Project().string(), "api");
  std::vector<Outcome> outcomes(3 * kRuns);
  std::vector<std::thread> loops;
  for (int loop = 0; loop < 3; ++loop) {
    loops.emplace_back([&, loop] {
      const Invocation invocation = loop == 0 ? plain : Namespaced(plain);
      for (int run = 0; run < kRuns; ++run) outcomes[loop * kRuns + run] = RunChild(invocation);
    });
  }
  for (std::thread& loop : loops) loop.join();
  int failed = 0;
  for (const Outcome& outcome : outcomes) {
    if (!outcome.exited || outcome.status != 0 || !IsOneLogLine(outcome.err, message)) {
      ++failed;
      ADD_FAILURE() << outcome;
    }
  }
  EXPECT_EQ(failed, 0) << "of " << outcomes.size() << " runs";
  EXPECT_TRUE(IsCompletePair(PrivateFile(), PublicFile()));
  EXPECT_EQ(ListTree(KeyStore()), kApiPairOnly);
}

// A run stopped while it waits for the key store (SIGSTOP), a run in another pid namespace that
// takes its turn meanwhile and sweeps, and the first run continued: the sweep left the stopped
// run's staged files, which it holds, and both succeed.
TEST_F_CPUS(2, SharedStoreTest, ARunStoppedWhileARunOfAnotherNamespaceSweepsKeepsItsFiles) {
  if (const std::string refusal = NoPidNamespaces(); !refusal.empty()) GTEST_SKIP() << refusal;
  MakeOldPair();
  HeldStore holder(KeyStore());
  ASSERT_TRUE(holder.held());
  Invocation stopped = InProject({"api"});
  stopped.timeout = Stretched(120s);
  Invocation namespaced = Namespaced(stopped);
  namespaced.timeout = Stretched(60s);
  Outcome peer;
  stopped.onStart = [&](pid_t pid) {
    WaitUntil(pid, [&] { return Staged(); });
    ::kill(pid, SIGSTOP);
    holder.Release();
    peer = RunChild(namespaced);
    ::kill(pid, SIGCONT);
  };
  const Outcome first = RunChild(stopped);
  ExpectLoggedOnly(peer, SuccessMessage(Project().string(), "api"));
  ExpectLoggedOnly(first, SuccessMessage(Project().string(), "api"));
  EXPECT_TRUE(NewPairStands());
  EXPECT_EQ(ListTree(KeyStore()), kApiPairOnly);
}

// The waiting line names the holder by the process id that the waiting run's pid namespace
// gives it, where it can see the holder; a run in a container can't see a holder outside it,
// and says how to find it instead.
struct HolderCase {
  const char* name;
  bool holderNamespaced;  // else the run is
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class WaitingLineTest : public SharedStoreTest, public testing::WithParamInterface<HolderCase> {};

TEST_P_CPUS(2, WaitingLineTest, NamesTheHolderWhereItCanBeSeen) {
  if (const std::string refusal = NoPidNamespaces(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path flock = "/usr/bin/flock";
  if (!fs::exists(flock)) GTEST_SKIP() << "no " << flock;
  MakeOldPair();
  const std::string store = KeyStore().string() + "/";
  Invocation run = InProject({"api"});
  // The holder: the test itself, beside a run in a pid namespace of its own; or flock(1) in a
  // pid namespace of its own, beside a run of the test's.
  std::optional<HeldStore> here;
  Invocation holding = Namespaced(MakeInvocation(Root(), flock, {}));
  holding.argv.insert(holding.argv.end(), {flock.string(), store, "sleep", "600"});
  holding.timeout = Stretched(120s);
  std::atomic<pid_t> started = 0;
  std::thread holdingThread;
  pid_t holder = ::getpid();
  if (GetParam().holderNamespaced) {
    holding.onStart = [&](pid_t pid) { started = pid; };
    holdingThread = std::thread([&] { RunChild(holding); });
    const auto giveUp = std::chrono::steady_clock::now() + Stretched(30s);
    while (std::chrono::steady_clock::now() < giveUp &&
           (started == 0 || ChildOf(started) == 0 || HeldStore::Free(KeyStore()))) {
      std::this_thread::sleep_for(1ms);
    }
    holder = ChildOf(started);
  } else {
    here.emplace(KeyStore());
    run = Namespaced(run);
  }
  run.timeout = Stretched(60s);
  run.onStart = [&](pid_t pid) {
    WaitUntil(pid, [&] { return Staged(); });
    // Three seconds of quiet, then the line.
    std::this_thread::sleep_for(3s + Stretched(2s));
    if (here) here->Release();
    // The first process of its namespace: only SIGKILL from outside ends it.
    if (started != 0) SignalChildOf(started, SIGKILL);
  };
  const Outcome outcome = RunChild(run);
  if (holdingThread.joinable()) holdingThread.join();
  const std::string line =
      "pairforge: waiting for another run that replaces key files in " + store +
      (GetParam().holderNamespaced ? " (held by process " + std::to_string(holder) + ")\n"
                                   : " (find it with fuser -v " + store + ", as root)\n");
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  ASSERT_TRUE(outcome.err.starts_with(line)) << outcome.err << "\nwanted first:\n" << line;
  EXPECT_TRUE(
      IsOneLogLine(outcome.err.substr(line.size()), SuccessMessage(Project().string(), "api")));
  EXPECT_TRUE(NewPairStands());
}

INSTANTIATE_TEST_SUITE_P(AcrossPidNamespaces, WaitingLineTest,
                         testing::Values(HolderCase{"HolderInAContainer", true},
                                         HolderCase{"RunInAContainer", false}),
                         CaseName<HolderCase>);

// --- The first process of a pid namespace --------------------------------------------------------

struct DiscardedSignal {
  const char* name;  // without SIG
  int sig;
};

void PrintTo(const DiscardedSignal& c, std::ostream* os) { *os << c.name; }

class FirstProcessTest : public SharedStoreTest,
                         public testing::WithParamInterface<DiscardedSignal> {};

// The kernel never ends the first process of a pid namespace by a signal's default action. A
// signal that ends a run by its default action (as the tool re-raises it once the staged files
// are gone) ends it all the same there, with status 2 as an interrupt does, and nothing of the
// run is left. The run waits for a held key store when the signal comes, its files staged.
TEST_P_CPUS(2, FirstProcessTest, ASignalWhoseDefaultIsDiscardedStillEndsTheRun) {
  PAIRFORGE_SKIP_UNDER_EMULATION(
      "qemu is then the namespace's first process and takes every signal itself: the program's "
      "handler never learns of one, and the run waits for the lock until the test's time limit");
  if (const std::string refusal = NoPidNamespaces(); !refusal.empty()) GTEST_SKIP() << refusal;
  MakeOldPair();
  HeldStore holder(KeyStore());
  ASSERT_TRUE(holder.held());
  Invocation invocation = Namespaced(InProject({"api"}));
  invocation.onStart = [&](pid_t pid) {
    WaitUntil(pid, [&] { return Staged() && ChildOf(pid) != 0; });
    SignalChildOf(pid, GetParam().sig);
    // A run that goes on instead finds its files gone once it has the lock.
    WaitUntil(pid, [] { return false; });
    holder.Release();
  };
  invocation.timeout = Stretched(120s);
  const Outcome outcome = RunChild(invocation);
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, 2) << outcome;
  EXPECT_FALSE(outcome.err.contains("rename")) << outcome;
  EXPECT_TRUE(OldPairStands());
  EXPECT_EQ(ListTree(KeyStore()), kApiPairOnly);
}

INSTANTIATE_TEST_SUITE_P(OfAPidNamespace, FirstProcessTest,
                         testing::Values(DiscardedSignal{"USR1", SIGUSR1},
                                         DiscardedSignal{"ALRM", SIGALRM},
                                         DiscardedSignal{"VTALRM", SIGVTALRM},
                                         DiscardedSignal{"RTMIN", SIGRTMIN}),
                         CaseName<DiscardedSignal>);

}  // namespace
}  // namespace e2e
