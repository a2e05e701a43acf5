// Runs the cross-built pairforge.exe under Wine as a Windows user would: from the host, with
// Windows paths (Wine shows the host's root as drive Z:), an explicit environment, real exit
// statuses, and key files judged by the host's OpenSSL. Wine's system messages differ from
// Windows' in wording, so failures are checked for the operation and path around the message.

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/failure_table.h"
#include "tests/support/fuse_image.h"
#include "tests/support/key_checks.h"
#include "tests/support/key_reader.h"
#include "tests/support/log_line.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/success_table.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_cpus.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedTempDir;

// Every run but the first in a fresh prefix takes a second or two; that one much longer.
constexpr std::chrono::seconds kWineTimeout = Stretched(std::chrono::seconds(180));

// The hidden file that runs lock to take turns in a key store: it stays once a run has reached
// its commit there, and holds no key.
constexpr char kLockFile[] = ".pairforge.lock";
const std::set<std::string> kApiPairAndLock = {"api.private.key", "api.public.key", kLockFile};

// The host path as a Windows program sees it.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The ASCII letters in lower case, which is all that the temporary root holds.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

class WineTest : public testing::Test {
 protected:
  const fs::path& Root() const { return tmp_.path(); }

  // Placeholders in a case's texts: {w} the root as a Windows path, {l} the same lower-cased,
  // {s} with forward slashes.
  std::string Expand(const std::string& text) const {
    const std::string windows = WindowsPath(Root());
    std::string slashes = AsciiLower(windows);
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    return Substitute(text, {{"{w}", windows}, {"{l}", AsciiLower(windows)}, {"{s}", slashes}});
  }

  // A run that reached its end with one log line: `exact` when it is given, otherwise `prefix`
  // followed by Wine's wording of the system's error, which the cases don't pin down.
  void ExpectOneLine(const Outcome& outcome, const char* exact, const char* prefix) const {
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
    EXPECT_EQ(outcome.out, "");
    if (*exact != '\0') {
      EXPECT_TRUE(IsOneLogLine(outcome.err, Expand(exact)));
    } else {
      EXPECT_TRUE(IsOneLogLineWithSystemText(outcome.err, Expand(prefix)));
    }
  }

  // A copy of the exe at root/relative, so that the program path names a real program file.
  fs::path Install(const std::string& relative) const {
    const fs::path target = Root() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(PAIRFORGE_WINDOWS_EXE, target, fs::copy_options::overwrite_existing);
    return target;
  }

  // wine64 <program> <args...> in the root; Wine itself needs its prefix and its settings. Wine
  // starts under setarch -R, or now and then it could not start at all (the toolchain file,
  // cmake/mingw-w64-x86_64.cmake, says why).
  Invocation Wine(const std::string& program, const std::vector<std::string>& args) const {
    Invocation invocation;
    invocation.executable = PAIRFORGE_SETARCH;
    invocation.argv = {"setarch", "-R", PAIRFORGE_WINE, program};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    // Wine reads the host's command line and file names in the host's locale.
    invocation.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME"}) {
      if (const char* value = std::getenv(name)) {
        invocation.env.push_back(std::string(name) + "=" + value);
      }
    }
    invocation.cwd = Root().string();
    invocation.timeout = kWineTimeout;
    return invocation;
  }

  // The usual project: <root>/Proj with a go.mod, the program in its Bin directory.
  fs::path Project() const { return Root() / "Proj"; }
  fs::path KeyStore() const { return Project() / "static" / "keystore"; }
  Invocation InProject(const std::vector<std::string>& args) const {
    WriteFile(Project() / "go.mod", "module example.com/proj\n");
    return Wine(WindowsPath(Install("Proj/Bin/pairforge.exe")), args);
  }

  // A run of the usual project behind hold_store.exe, which holds its key store from the session
  // that `inSession` moves an invocation to, for both ends of the wait: the holder ends some
  // seconds after the run has started, or Ctrl+C does. `waitsFor` gives the waiting line's words
  // in brackets from the holder's process id.
  void ExpectARunBehindAHolderToWaitAndSaySo(
      const std::function<Invocation(Invocation)>& inSession,
      const std::function<std::string(const std::string& id)>& waitsFor) const {
    // The wait ends some seconds after the run has started, far past the moment the line is due.
    const auto late = Stretched(std::chrono::seconds(12));
    for (const bool interrupted : {false, true}) {
      SCOPED_TRACE(interrupted ? "Ctrl+C" : "the holder ends");
      Invocation run = InProject({"api"});
      fs::create_directories(KeyStore());
      std::atomic<bool> release = false;
      Invocation holder =
          inSession(Wine(PAIRFORGE_WINDOWS_HOLDER, {Expand("{w}\\Proj\\static\\keystore")}));
      holder.interruptSignal = SIGKILL;
      holder.interruptWhen = [&] { return release.load(); };
      Outcome held;
      std::thread holding([&] { held = RunChild(holder); });
      // The holder writes its id into "held" once it holds the store.
      const auto id = [&] {
        std::error_code ignored;
        return fs::file_size(KeyStore() / "held", ignored) > 0 ? ReadFile(KeyStore() / "held")
                                                               : std::string();
      };
      for (int i = 0; i < 6000 && id().empty() && !held.exited; ++i) ::usleep(10'000);
      const std::string holderId = id();
      if (holderId.empty()) {
        release = true;
        holding.join();
        FAIL() << "the holder took no lock: " << held;
      }
      const std::string waiting = Expand(
          "pairforge: waiting for another run that replaces key files in "
          "{l}\\proj/static/keystore/ (" +
          waitsFor(holderId) + ")\n");
      std::thread releasing;
      if (interrupted) {
        const auto start = std::chrono::steady_clock::now();
        run.interruptWhen = [&] { return std::chrono::steady_clock::now() - start > late; };
      } else {
        releasing = std::thread([&] {
          std::this_thread::sleep_for(late);
          release = true;
        });
      }
      const Outcome outcome = RunChild(run);
      if (releasing.joinable()) releasing.join();
      release = true;
      holding.join();
      fs::remove(KeyStore() / "held");
      if (interrupted) {
        EXPECT_TRUE(outcome.exited && outcome.status == 2) << outcome;
        EXPECT_EQ(outcome.err, waiting);
        EXPECT_EQ(ListTree(KeyStore()), std::set<std::string>{kLockFile});
        continue;
      }
      EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
      ASSERT_TRUE(outcome.err.starts_with(waiting)) << outcome.err;
      EXPECT_TRUE(IsOneLogLine(outcome.err.substr(waiting.size()),
                               SuccessMessage(Expand("{l}\\proj"), "api")));
      EXPECT_TRUE(IsCompletePair(KeyStore() / "api.private.key", KeyStore() / "api.public.key"));
      fs::remove_all(KeyStore());
    }
  }

 private:
  HostGuard guard_;
  ScopedTempDir tmp_;
};

// --- Successful runs: where the key store is and what the message names ----------------------

// The rows are in success_cases_wine.txt; the program path on a row is what follows wine64 on
// its command line.
class WineSuccessTest : public WineTest, public testing::WithParamInterface<SuccessCase> {};

TEST_P(WineSuccessTest, NamesTheKeyStoreAndWritesBothFilesThere) {
  RunSuccessCase(
      GetParam(),
      {.root = Root(),
       .install = [this](const std::string& relative) { return Install(relative); },
       .expand = [this](const std::string& text) { return Expand(text); },
       .invoke = [this](const fs::path&, const std::string& invoked,
                        const std::string& keyName) { return Wine(invoked, {keyName}); }});
}

INSTANTIATE_TEST_SUITE_P(ProjectPath, WineSuccessTest,
                         testing::ValuesIn(LoadSuccessCases(PAIRFORGE_WINE_CASES, "ProjectPath")),
                         CaseName<SuccessCase>);

INSTANTIATE_TEST_SUITE_P(KeyName, WineSuccessTest,
                         testing::ValuesIn(LoadSuccessCases(PAIRFORGE_WINE_CASES, "KeyName")),
                         CaseName<SuccessCase>);

// --- The key files themselves, read by the host's OpenSSL -------------------------------------

TEST_F(WineTest, KeyFilesAreAPkcs1KeyAndItsSubjectPublicKeyInfo) {
  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Expand("{l}\\proj"), "api"));
  const std::string privateText = ReadFile(KeyStore() / "api.private.key");
  const std::string publicText = ReadFile(KeyStore() / "api.public.key");
  EXPECT_TRUE(HasPemLayout(privateText, "RSA PRIVATE KEY"));
  EXPECT_TRUE(HasPemLayout(publicText, "RSA PUBLIC KEY"));

  const auto privatePem = ReadPem(privateText);
  const auto publicPem = ReadPem(publicText);
  ASSERT_TRUE(privatePem && publicPem);
  const Pkey privateKey = DecodePkcs1PrivateKey(privatePem->der);
  const Pkey publicKey = DecodeSpkiPublicKey(publicPem->der);
  ASSERT_TRUE(privateKey) << "not an RSA private key in PKCS #1";
  ASSERT_TRUE(publicKey) << "not an RSA SubjectPublicKeyInfo";
  EXPECT_EQ(SequenceElementTypes(privatePem->der), std::vector<int>(9, V_ASN1_INTEGER));
  EXPECT_EQ(EVP_PKEY_get_bits(privateKey.get()), 2048);
  EXPECT_EQ(BigNumberHex(privateKey.get(), OSSL_PKEY_PARAM_RSA_E), "010001");
  EXPECT_TRUE(PassesKeyCheck(privateKey.get()));
  EXPECT_EQ(BigNumberHex(publicKey.get(), OSSL_PKEY_PARAM_RSA_N),
            BigNumberHex(privateKey.get(), OSSL_PKEY_PARAM_RSA_N));
  EXPECT_FALSE(DecodePkcs1PublicKey(publicPem->der));
  EXPECT_TRUE(SignatureVerifies(privateKey.get(), publicKey.get()));
}

TEST_F(WineTest, SecondRunReplacesBothFilesWithANewPair) {
  const Invocation invocation = InProject({"api"});
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  const std::string first = PrivateModulus(KeyStore() / "api.private.key");
  ASSERT_FALSE(first.empty());
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  const std::string second = PrivateModulus(KeyStore() / "api.private.key");
  EXPECT_NE(second, first);
  EXPECT_EQ(PublicModulus(KeyStore() / "api.public.key"), second);
}

// Wine keeps no Windows access lists of its own: it turns the one a new file is given into the
// host's permission bits. The private key's list names its owner alone, which leaves others no
// bits at all; the public key keeps what the key store passes on. (What Wine makes of a list
// set on an existing file shows nothing; the platform tests check that case on Windows.)
TEST_F(WineTest, OnlyItsOwnerMayUseANewPrivateKeyFile) {
  ExpectLoggedOnly(RunChild(InProject({"api"})), SuccessMessage(Expand("{l}\\proj"), "api"));
  EXPECT_EQ(ModeOf(KeyStore() / "api.private.key") & 07, 0u)
      << Octal(ModeOf(KeyStore() / "api.private.key"));
  EXPECT_NE(ModeOf(KeyStore() / "api.public.key") & 04, 0u)
      << Octal(ModeOf(KeyStore() / "api.public.key"));
}

// Wine keeps DOS attributes that the host has no bits for in an extended attribute of the file.
void SetDosAttributes(const fs::path& file, const char* value) {
  ASSERT_EQ(::setxattr(file.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0), 0)
      << file << ": " << std::strerror(errno);
}

std::string DosAttributes(const fs::path& file) {
  char value[64] = {};
  const ssize_t n = ::getxattr(file.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// Wine maps the private key's list (its owner alone, reading and writing) to the host's user
// bits and, since it has no way to say "the owner but not the owner's group", to the group's
// reading as well, under the umask; nothing ever reaches others. A rerun gives the same bits,
// and the public key keeps both its host mode and the attributes Windows sees.
TEST_F(WineTest, ARerunKeepsThePrivateKeyFromOthersAndThePublicKeysAttributes) {
  const Invocation invocation = InProject({"api"});
  const fs::path privateFile = KeyStore() / "api.private.key";
  const fs::path publicFile = KeyStore() / "api.public.key";
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  const unsigned firstMode = ModeOf(privateFile);
  EXPECT_EQ(firstMode & 0137, 0u) << Octal(firstMode);
  const std::string first = PrivateModulus(privateFile);
  ::chmod(publicFile.c_str(), 0604);
  SetDosAttributes(publicFile, "0x4");  // system

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  EXPECT_EQ(Octal(ModeOf(privateFile)), Octal(firstMode));
  EXPECT_NE(PrivateModulus(privateFile), first);
  EXPECT_TRUE(IsCompletePair(privateFile, publicFile));
  EXPECT_EQ(DosAttributes(publicFile), "0x4");
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
}

// --- Runs side by side, and runs cut off in their commit ----------------------------------------

// Several runs of one key name at once, round after round: the runs take turns at the key
// store, so every run reports success and the last pair in place is a whole one.
TEST_F(WineTest, OverlappingRunsOfOneNameAllSucceedAndLeaveAWholePair) {
  constexpr int kRounds = 4;
  constexpr int kRuns = 6;
  const Invocation invocation = InProject({"api"});
  const std::string message = SuccessMessage(Expand("{l}\\proj"), "api");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Outcome> outcomes(kRuns);
    std::vector<std::thread> runs;
    for (Outcome& outcome : outcomes) {
      runs.emplace_back([&invocation, &outcome] { outcome = RunChild(invocation); });
    }
    for (std::thread& run : runs) run.join();
    for (const Outcome& outcome : outcomes) ExpectLoggedOnly(outcome, message);
    EXPECT_TRUE(IsCompletePair(KeyStore() / "api.private.key", KeyStore() / "api.public.key"));
    EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
  }
}

// The project's parent is root's alone (as /srv is), and an ordinary user runs the tool in a
// project of their own there, twice: the second run replaces the pair, and nothing is made
// outside the key store. Wine takes only a prefix of the user's own, made here for nobody.
TEST_F(WineTest, AProjectWhoseParentOnlyRootMayWriteRerunsAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
  const fs::path parent = Root() / "srv";
  const fs::path project = parent / "Proj";
  const fs::path home = Root() / "home";
  WriteFile(project / "go.mod", "module example.com/proj\n");
  const fs::path program = Install("srv/Proj/Bin/pairforge.exe");
  fs::create_directories(home / "prefix");
  fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const fs::path& mine : {project, home}) {
    std::vector<fs::path> tree = {mine};
    for (const auto& entry : fs::recursive_directory_iterator(mine)) tree.push_back(entry.path());
    for (const fs::path& path : tree) {
      ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    }
  }
  const auto asNobody = [&](const std::string& invoked, const std::vector<std::string>& args) {
    Invocation invocation = Wine(invoked, args);
    invocation.identity = Identity{nobody->pw_uid, nobody->pw_gid};
    invocation.cwd = project.string();
    for (std::string& entry : invocation.env) {
      if (entry.starts_with("WINEPREFIX=") || entry.starts_with("HOME=")) entry.clear();
    }
    std::erase(invocation.env, std::string());
    invocation.env.push_back("WINEPREFIX=" + (home / "prefix").string());
    invocation.env.push_back("HOME=" + home.string());
    return invocation;
  };
  const Outcome prefix = RunChild(asNobody("wineboot", {"-i"}));
  ASSERT_TRUE(prefix.exited && prefix.status == 0) << prefix;

  const Invocation run = asNobody(WindowsPath(program), {"api"});
  const std::string message = SuccessMessage(Expand("{l}\\srv\\proj"), "api");
  ExpectLoggedOnly(RunChild(run), message);
  const std::string first = PrivateModulus(project / "static/keystore/api.private.key");
  ASSERT_FALSE(first.empty());
  ExpectLoggedOnly(RunChild(run), message);
  EXPECT_NE(PrivateModulus(project / "static/keystore/api.private.key"), first);
  EXPECT_TRUE(IsCompletePair(project / "static/keystore/api.private.key",
                             project / "static/keystore/api.public.key"));
  EXPECT_EQ(ListTree(parent),
            (std::set<std::string>{
                "Proj/", "Proj/Bin/", "Proj/Bin/pairforge.exe", "Proj/go.mod", "Proj/static/",
                "Proj/static/keystore/", "Proj/static/keystore/.pairforge.lock",
                "Proj/static/keystore/api.private.key", "Proj/static/keystore/api.public.key"}));
}

// A wineserver of the test's own for the fault prefix (made once by the wine_fault_prefix
// fixture), with wineserver_faults preloaded: Wine's server performs the renames of the
// programs it serves, so a rename into a key file's name can be made to fail, or held while
// the run is killed. Ended with the test.
class WineServerFaultTest : public WineTest {
 protected:
  void SetUp() override {
    fs::create_directories(Control());
    StartServer(true);
    // The first program a server serves starts Wine's own services, which live as long as the
    // server and keep that program's standard streams: a run with no argument, on none.
    RunQuietly({PAIRFORGE_SETARCH, "-R", PAIRFORGE_WINE, PAIRFORGE_WINDOWS_EXE});
  }

  void TearDown() override {
    if (server_ <= 0) return;
    // The server ends, and with it every program it serves, Wine's services included.
    RunQuietly({PAIRFORGE_WINESERVER, "-k"});
    ServerEnded();
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
      server_ = -1;
    }
  }

  // Starts the server, which stays until it is ended where `persistent`, and otherwise ends on
  // its own a few seconds after the last program it serves.
  void StartServer(bool persistent) {
    const std::vector<std::string> env = {
        "WINEPREFIX=" PAIRFORGE_FAULT_PREFIX, "WINEDEBUG=-all", "PATH=/usr/bin:/bin",
        "LD_PRELOAD=" PAIRFORGE_WINESERVER_FAULTS, "PAIRFORGE_RENAME_FAULTS=" + Control().string()};
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<const char*> argv = {"wineserver", "-f"};
    if (persistent) argv.push_back("-p");
    argv.push_back(nullptr);
    server_ = ::fork();
    ASSERT_GE(server_, 0) << std::strerror(errno);
    if (server_ == 0) {
      ::execve(PAIRFORGE_WINESERVER, const_cast<char* const*>(argv.data()), envp.data());
      ::_exit(127);
    }
    ASSERT_TRUE(ServerListens()) << "the wineserver of " PAIRFORGE_FAULT_PREFIX " did not start";
  }

  // Whether the server has ended, within a minute.
  bool ServerEnded() {
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(server_, nullptr, WNOHANG) == server_) {
        server_ = -1;
        return true;
      }
      ::usleep(10'000);
    }
    return false;
  }

  fs::path Control() const { return Root() / "faults"; }

  // `command` (a program and its arguments) in the fault prefix, on no standard streams, waited
  // for.
  static void RunQuietly(std::vector<const char*> command) {
    command.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      char* const env[] = {const_cast<char*>("WINEPREFIX=" PAIRFORGE_FAULT_PREFIX),
                           const_cast<char*>("WINEDEBUG=-all"),
                           const_cast<char*>("WINEDLLOVERRIDES=mscoree,mshtml="),
                           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      ::execve(command[0], const_cast<char* const*>(command.data()), env);
      ::_exit(127);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }

  // The program run in the usual project, served by this test's wineserver.
  Invocation Faulty() const {
    Invocation invocation = InProject({"api"});
    for (std::string& entry : invocation.env) {
      if (entry.starts_with("WINEPREFIX=")) entry = "WINEPREFIX=" PAIRFORGE_FAULT_PREFIX;
    }
    return invocation;
  }

  // The next rename into `name` fails, after waiting to be let go when `hold`.
  void FailRenameInto(const std::string& name, bool hold) const {
    if (hold) WriteFile(Control() / "hold", "");
    WriteFile(Control() / "name", name + "\n");
  }

  // A Faulty() run held in its commit at the rename into `name`, and killed there: the rename
  // is then let go, for whichever run comes next.
  Invocation KilledAtRenameInto(const std::string& name) {
    FailRenameInto(name, true);
    Invocation killed = Faulty();
    killed.onStart = [this](pid_t started) { killedPid_ = started; };
    killed.interruptSignal = SIGKILL;
    killed.interruptWhen = [this] {
      if (!fs::exists(Control() / "reached")) return false;
      ::kill(killedPid_, SIGKILL);
      WriteFile(Control() / "go", "");
      return true;
    };
    return killed;
  }

  // The public key's rename fails, and so does the rename that gives the old private key its
  // name back: that key is not lost. Its second name (a hard link, or on FAT a copy), the only
  // one it has left, stays beside the pair, and the line names it.
  void ExpectAFailingGiveBackKeepsTheOldPrivateKey(const Invocation& invocation) const {
    const std::string old = PrivateModulus(KeyStore() / "api.private.key");
    ASSERT_FALSE(old.empty());
    FailRenamesInto({"api.public.key", "api.private.key"});
    const Outcome outcome = RunChild(invocation);
    EXPECT_FALSE(fs::exists(Control() / "name")) << "not both renames failed";
    ExpectOneLine(outcome, "", "rename {l}\\proj/static/keystore/api.public.key: ");
    const std::string store = Expand("{l}\\proj/static/keystore/");
    const std::string keptAs = "; the old " + store + "api.private.key is kept as " + store;
    const std::size_t at = outcome.err.find(keptAs);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    ASSERT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
    const std::string kept =
        outcome.err.substr(at + keptAs.size(), outcome.err.size() - 1 - at - keptAs.size());
    EXPECT_EQ(PrivateModulus(KeyStore() / kept), old) << kept;
    EXPECT_EQ(PublicModulus(KeyStore() / "api.public.key"), old);
    EXPECT_NE(PrivateModulus(KeyStore() / "api.private.key"), old);
    EXPECT_EQ(ListTree(KeyStore()),
              (std::set<std::string>{"api.private.key", "api.public.key", kept, kLockFile}));
  }

  // The next rename into the first of `names` fails, then the next into the second, and so on.
  void FailRenamesInto(const std::vector<std::string>& names) const {
    std::string lines;
    for (const std::string& name : names) lines += name + "\n";
    WriteFile(Control() / "name", lines);
  }

 private:
  pid_t killedPid_ = -1;  // of the run KilledAtRenameInto made, once it starts

  // Wine's server listens on <tmp>/wine-*/server-<device>-<inode>/socket of its prefix.
  bool ServerListens() const {
    struct stat st;
    if (::stat(PAIRFORGE_FAULT_PREFIX, &st) != 0) return false;
    char pattern[128];
    std::snprintf(pattern, sizeof pattern, "/tmp/*wine-*/server-%llx-%llx/socket",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (int i = 0; i < 12'000; ++i) {
      glob_t found;
      if (::glob(pattern, 0, nullptr, &found) == 0) {
        for (std::size_t n = 0; n < found.gl_pathc; ++n) {
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::snprintf(address.sun_path, sizeof address.sun_path, "%s", found.gl_pathv[n]);
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          const bool listening =
              ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          if (listening) {
            ::globfree(&found);
            return true;
          }
        }
      }
      ::globfree(&found);
      if (::waitpid(server_, nullptr, WNOHANG) != 0) return false;
      ::usleep(10'000);
    }
    return false;
  }

  pid_t server_ = -1;
};

struct RenameFault {
  const char* name;
  const char* file;  // the key file whose name the rename fails to give
};

void PrintTo(const RenameFault& c, std::ostream* os) { *os << c.name; }

class WineServerFaultRenameTest : public WineServerFaultTest,
                                  public testing::WithParamInterface<RenameFault> {};

// The rename into a key file's name fails once: the line names that file, and the old pair
// stays whole under both names, with nothing beside it.
TEST_P(WineServerFaultRenameTest, FailsOnceAndTheOldPairStaysUnderBothNames) {
  const Invocation invocation = Faulty();
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  const std::string old = PrivateModulus(KeyStore() / "api.private.key");
  ASSERT_FALSE(old.empty());

  FailRenameInto(GetParam().file, false);
  const Outcome outcome = RunChild(invocation);
  EXPECT_FALSE(fs::exists(Control() / "name")) << "no rename into " << GetParam().file;
  ExpectOneLine(
      outcome, "",
      ("rename {l}\\proj/static/keystore/" + std::string(GetParam().file) + ": ").c_str());
  EXPECT_EQ(PrivateModulus(KeyStore() / "api.private.key"), old);
  EXPECT_EQ(PublicModulus(KeyStore() / "api.public.key"), old);
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
}

// The run is killed while the rename into a key file's name is under way, before it is done;
// then an ordinary run. Neither name is ever empty, and the ordinary run leaves its own pair
// and nothing else.
TEST_P(WineServerFaultRenameTest, KilledInTheCommitThenAnOrdinaryRunLeavesThePairAlone) {
  const Invocation ordinary = Faulty();
  ExpectLoggedOnly(RunChild(ordinary), SuccessMessage(Expand("{l}\\proj"), "api"));

  const Outcome outcome = RunChild(KilledAtRenameInto(GetParam().file));
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome;
  EXPECT_TRUE(fs::exists(KeyStore() / "api.private.key"));
  EXPECT_TRUE(fs::exists(KeyStore() / "api.public.key"));

  ExpectLoggedOnly(RunChild(ordinary), SuccessMessage(Expand("{l}\\proj"), "api"));
  EXPECT_TRUE(IsCompletePair(KeyStore() / "api.private.key", KeyStore() / "api.public.key"));
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
}

TEST_F(WineServerFaultTest, AFailingGiveBackKeepsTheOldPrivateKeyAndNamesIt) {
  const Invocation invocation = Faulty();
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  ExpectAFailingGiveBackKeepsTheOldPrivateKey(invocation);
}

// A key store on FAT (through FUSE), which has no hard links: the old private key is kept as
// a copy of its own until the public key is in place, and a failing rename of the public key
// still gives it back; where the give-back fails too, the copy stays. A rerun there works as
// anywhere.
TEST_F(WineServerFaultTest, OnFatAFailingPublicRenameGivesTheOldPrivateKeyBack) {
  if (const std::string refusal = FuseImage::Unavailable(kFatImage); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  const Invocation invocation = Faulty();
  FuseImage fat;
  ASSERT_EQ(fat.Mount(kFatImage, KeyStore()), "");
  WriteFile(KeyStore() / "probe", "");
  ASSERT_NE(::link((KeyStore() / "probe").c_str(), (KeyStore() / "link").c_str()), 0)
      << "the mount takes hard links";
  fs::remove(KeyStore() / "probe");

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), "api"));
  const std::string old = PrivateModulus(KeyStore() / "api.private.key");
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);

  FailRenameInto("api.public.key", false);
  ExpectOneLine(RunChild(invocation), "", "rename {l}\\proj/static/keystore/api.public.key: ");
  EXPECT_FALSE(fs::exists(Control() / "name")) << "no rename into api.public.key";
  EXPECT_EQ(PrivateModulus(KeyStore() / "api.private.key"), old);
  EXPECT_EQ(PublicModulus(KeyStore() / "api.public.key"), old);
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);

  ExpectAFailingGiveBackKeepsTheOldPrivateKey(invocation);
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, WineServerFaultRenameTest,
                         testing::Values(RenameFault{"PrivateKey", "api.private.key"},
                                         RenameFault{"PublicKey", "api.public.key"}),
                         CaseName<RenameFault>);

// The fault prefix with no server between runs: each run is the first program of a server of
// its own, which ends a few seconds after it, as on a machine where nothing else runs under
// Wine. Wine then gives every run the same process id (0x20).
class WineServerFaultIdleTest : public WineServerFaultTest {
 protected:
  void SetUp() override { fs::create_directories(Control()); }

  Outcome RunAlone(const Invocation& invocation) {
    StartServer(false);
    const Outcome outcome = RunChild(invocation);
    EXPECT_TRUE(ServerEnded()) << "the wineserver of " PAIRFORGE_FAULT_PREFIX " did not end";
    return outcome;
  }
};

// The process ids in the names of the files that a killed run left in `dir`
// (".<name>.<id>-<serial>-<check>.tmp", in hexadecimal).
std::set<unsigned long> IdsOfLeftovers(const fs::path& dir) {
  static const std::regex kLeftover(R"(\..*\.([0-9a-f]+)-[0-9a-f]+-[0-9a-f]+\.tmp)");
  std::set<unsigned long> ids;
  for (const std::string& name : ListTree(dir)) {
    std::smatch m;
    if (std::regex_match(name, m, kLeftover)) ids.insert(std::stoul(m[1], nullptr, 16));
  }
  return ids;
}

// The process id that the lock file of `dir` names, its first word, in decimal.
unsigned long HolderIdIn(const fs::path& dir) {
  const std::string record = ReadFile(dir / kLockFile);
  return record.empty() ? 0 : std::stoul(record);
}

// A run killed inside its commit leaves its staged public key and the old private key's second
// name, both named with its process id; the next run there has the same id, and removes them:
// a file that nothing holds is a dead run's, whatever id it carries.
TEST_F(WineServerFaultIdleTest, AKilledRunsLeftoversGoWithTheNextRunThatHasItsId) {
  const Invocation ordinary = Faulty();
  const std::string message = SuccessMessage(Expand("{l}\\proj"), "api");
  ExpectLoggedOnly(RunAlone(ordinary), message);

  EXPECT_EQ(RunAlone(KilledAtRenameInto("api.public.key")).signal, SIGKILL);
  const std::set<unsigned long> ids = IdsOfLeftovers(KeyStore());
  ASSERT_EQ(ids.size(), 1u) << testing::PrintToString(ListTree(KeyStore()));
  EXPECT_EQ(ListTree(KeyStore()).size(), kApiPairAndLock.size() + 2)
      << testing::PrintToString(ListTree(KeyStore()));

  ExpectLoggedOnly(RunAlone(ordinary), message);
  EXPECT_EQ(HolderIdIn(KeyStore()), *ids.begin()) << "the next run had another id";
  EXPECT_TRUE(IsCompletePair(KeyStore() / "api.private.key", KeyStore() / "api.public.key"));
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
}

// --- Two sessions on one key store ---------------------------------------------------------------

// A second Wine prefix stands for a second Windows session, or a second machine on a share: its
// own server, its own process ids, its own named objects. Runs from both on one key store.
class WineSessionsTest : public WineTest {
 protected:
  // `invocation` run from the second session.
  static Invocation InSecondSession(Invocation invocation) {
    std::erase_if(invocation.env,
                  [](const std::string& entry) { return entry.starts_with("WINEPREFIX="); });
    invocation.env.push_back("WINEPREFIX=" PAIRFORGE_SECOND_PREFIX);
    return invocation;
  }

  // A run that reached its end with its success line, perhaps after the line that says it
  // waited for another run.
  void ExpectSucceeded(const Outcome& outcome, const std::string& message) const {
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
    const std::string waiting = Expand(
        "pairforge: waiting for another run that replaces key files in "
        "{l}\\proj/static/keystore/ (");
    std::string err = outcome.err;
    if (err.starts_with(waiting)) err = err.substr(err.find('\n') + 1);
    EXPECT_TRUE(IsOneLogLine(err, message)) << outcome;
  }
};

// A run behind a holder in the other session waits for it, as long as it holds the store, and
// goes on once it has ended: the lock is seen across sessions. The id in the lock file names no
// process of this session, so the line says how to find the holder instead.
TEST_F(WineSessionsTest, ARunBehindAHolderInTheOtherSessionWaitsAndSaysHowToFindIt) {
  ExpectARunBehindAHolderToWaitAndSaySo(InSecondSession, [](const std::string&) {
    return std::string("find it with tasklist /fi \"imagename eq pairforge.exe\"");
  });
}

// Six runs from each session at once, round after round: the runs of both take turns at the key
// store, every one reports success, and the pair in place is a whole one with nothing beside it.
TEST_F_CPUS(4, WineSessionsTest, RunsFromTwoSessionsAtOnceTakeTurnsAndLeaveAWholePair) {
  constexpr int kRounds = 4;
  constexpr int kRunsEach = 6;
  const Invocation first = InProject({"api"});
  const Invocation second = InSecondSession(first);
  const std::string message = SuccessMessage(Expand("{l}\\proj"), "api");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Outcome> outcomes(2 * kRunsEach);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const Invocation& invocation = i % 2 == 0 ? first : second;
      runs.emplace_back([&invocation, &outcome = outcomes[i]] { outcome = RunChild(invocation); });
    }
    for (std::thread& run : runs) run.join();
    for (const Outcome& outcome : outcomes) ExpectSucceeded(outcome, message);
    EXPECT_TRUE(IsCompletePair(KeyStore() / "api.private.key", KeyStore() / "api.public.key"));
    EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
  }
}

// --- What is not a key file -------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  const char* keyName;
  std::function<void(const fs::path& keyStore)> arrange = [](const fs::path&) {};
  const char* prefix = "";              // the log line up to the system's text
  const char* exact = "";               // or all of it
  std::set<std::string> keyStore = {};  // what is in the key store afterwards
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class WineRefusedTest : public WineTest, public testing::WithParamInterface<RefusedCase> {};

// Device names reach no device: no line of success, no file anywhere. (COM and LPT names would
// reach the host's hardware under Wine, and are never run here.)
TEST_P(WineRefusedTest, LogsTheErrorAndWritesNothing) {
  const RefusedCase& c = GetParam();
  const Invocation invocation = InProject({c.keyName});
  fs::create_directories(KeyStore());
  c.arrange(KeyStore());
  std::map<std::string, std::string> before;
  for (const std::string& entry : ListTree(KeyStore()))
    before[entry] = ReadFile(KeyStore() / entry);

  const Outcome outcome = RunChild(invocation);
  ExpectOneLine(outcome, c.exact, c.prefix);
  EXPECT_EQ(ListTree(KeyStore()), c.keyStore);
  for (const auto& [entry, text] : before) EXPECT_EQ(ReadFile(KeyStore() / entry), text) << entry;
}

INSTANTIATE_TEST_SUITE_P(
    KeyFiles, WineRefusedTest,
    testing::Values(
        RefusedCase{.name = "NulDevice",
                    .keyName = "NUL",
                    .exact = "open {l}\\proj/static/keystore/NUL.private.key: not a regular file"},
        RefusedCase{.name = "AuxDeviceInLowerCase",
                    .keyName = "aux",
                    .exact = "open {l}\\proj/static/keystore/aux.private.key: not a regular file"},
        // On NTFS "a:b.private.key" is the stream "b.private.key" of a file "a", which no
        // listing shows; Wine would make a file of that name.
        RefusedCase{.name = "StreamName",
                    .keyName = "a:b",
                    .prefix = "open {l}\\proj/static/keystore/a:b.private.key: "},
        // Wine opens the console for these names, whatever the extension.
        RefusedCase{
            .name = "ConsoleInput",
            .keyName = "CONIN$",
            .exact = "open {l}\\proj/static/keystore/CONIN$.private.key: not a regular file"},
        RefusedCase{
            .name = "ConsoleOutputInLowerCase",
            .keyName = "conout$",
            .exact = "open {l}\\proj/static/keystore/conout$.private.key: not a regular file"},
        RefusedCase{.name = "BothNamesOfOneFile",
                    .keyName = "api",
                    .arrange =
                        [](const fs::path& store) {
                          WriteFile(store / "api.private.key", "old private\n");
                          fs::create_hard_link(store / "api.private.key", store / "api.public.key");
                        },
                    .exact = "open {l}\\proj/static/keystore/api.public.key: same file as "
                             "{l}\\proj/static/keystore/api.private.key",
                    .keyStore = {"api.private.key", "api.public.key", kLockFile}},
        RefusedCase{.name = "HiddenPublicKey",
                    .keyName = "api",
                    .arrange =
                        [](const fs::path& store) {
                          WriteFile(store / "api.private.key", "old private\n");
                          WriteFile(store / "api.public.key", "old public\n");
                          SetDosAttributes(store / "api.public.key", "0x2");
                        },
                    .prefix = "open {l}\\proj/static/keystore/api.public.key: ",
                    .keyStore = {"api.private.key", "api.public.key"}}),
    CaseName<RefusedCase>);

// Under Wine's default settings a name that starts with a dot is hidden, asked by name, and
// hidden files are not replaced. A key name that starts with a dot, or an empty one, whose files
// are then ".env.private.key" and ".private.key", is replaced run after run all the same.
TEST_F(WineTest, DotKeyNamesAreReplacedRunAfterRun) {
  for (const char* keyName : {".env", ""}) {
    SCOPED_TRACE(std::string("key name \"") + keyName + "\"");
    const Invocation invocation = InProject({keyName});
    const fs::path privateFile = KeyStore() / (std::string(keyName) + ".private.key");
    const fs::path publicFile = KeyStore() / (std::string(keyName) + ".public.key");
    std::string before;
    for (int run = 0; run < 3; ++run) {
      ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), keyName));
      const std::string modulus = PrivateModulus(privateFile);
      EXPECT_NE(modulus, before) << "run " << run;
      EXPECT_TRUE(IsCompletePair(privateFile, publicFile));
      before = modulus;
    }
  }
  EXPECT_EQ(ListTree(KeyStore()),
            (std::set<std::string>{".env.private.key", ".env.public.key", ".private.key",
                                   ".public.key", kLockFile}));
}

// A name of as many characters as a file's name may have is written, although the temporary
// names beside it cut it; one longer than that is refused before anything is written, with a
// line that says so.
TEST_F(WineTest, AKeyNameAsLongAsAFileNameMayBeIsWrittenAndALongerOneRefused) {
  for (const std::size_t length : {231u, 237u, 243u}) {
    const std::string keyName(length, 'k');
    SCOPED_TRACE(length);
    const Invocation invocation = InProject({keyName});
    for (int run = 0; run < 2; ++run) {
      ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), keyName));
      EXPECT_TRUE(IsCompletePair(KeyStore() / (keyName + ".private.key"),
                                 KeyStore() / (keyName + ".public.key")));
    }
  }
  const std::set<std::string> before = ListTree(KeyStore());
  const std::string keyName(244, 'k');
  ExpectOneLine(RunChild(InProject({keyName})),
                ("open {l}\\proj/static/keystore/" + keyName +
                 ".private.key: file name too long: 256 UTF-16 characters, at most 255")
                    .c_str(),
                "");
  EXPECT_EQ(ListTree(KeyStore()), before);
}

// Key names of é (two bytes in UTF-8, one UTF-16 unit) whose key files' names take 236 to 254
// bytes. Wine keeps a name on the host's volume in UTF-8, at most 255 bytes of it, where Windows
// counts 255 UTF-16 units: the temporary names beside such a key file are cut to the bytes, and
// every such pair is written, and rewritten. A name of 256 bytes, and one that Wine would cut
// short inside a character, are refused before anything is written, with a line that says so.
TEST_F(WineTest, AccentedKeyNamesThatFitInBytesAreWrittenAndLongerOnesRefused) {
  const auto accented = [](int n) {
    std::string key;
    for (int i = 0; i < n; ++i) key += "\xc3\xa9";
    return key;
  };
  std::set<std::string> pairs = {kLockFile};
  for (int n = 112; n <= 121; ++n) {
    const std::string keyName = accented(n);
    SCOPED_TRACE(std::to_string(n) + " characters");
    const Invocation invocation = InProject({keyName});
    for (int run = 0; run < (n == 112 || n == 121 ? 2 : 1); ++run) {
      ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Expand("{l}\\proj"), keyName));
      EXPECT_TRUE(IsCompletePair(KeyStore() / (keyName + ".private.key"),
                                 KeyStore() / (keyName + ".public.key")));
    }
    pairs.insert(keyName + ".private.key");
    pairs.insert(keyName + ".public.key");
  }
  EXPECT_EQ(ListTree(KeyStore()), pairs);
  for (const int n : {122, 128}) {
    const std::string keyName = accented(n);
    SCOPED_TRACE(std::to_string(n) + " characters");
    ExpectOneLine(RunChild(InProject({keyName})),
                  ("open {l}\\proj/static/keystore/" + keyName +
                   ".private.key: file name too long: " + std::to_string(2 * n + 12) +
                   " bytes in UTF-8, at most 255")
                      .c_str(),
                  "");
    EXPECT_EQ(ListTree(KeyStore()), pairs);
  }
}

// A run behind another that holds the key store and does not go on (stopped, or waiting itself)
// says after a moment what it waits for: the holder's process id, which the holder left in the
// lock file, where that process runs in this session. Once the holder has ended, it goes on and
// writes its pair; Ctrl+C while it waits ends it with status 2 and removes the files it has
// staged meanwhile.
TEST_F(WineTest, ARunBehindAHolderThatDoesNotGoOnSaysWhatItWaitsFor) {
  ExpectARunBehindAHolderToWaitAndSaySo(
      [](Invocation holder) { return holder; },
      [](const std::string& id) { return "held by process " + id; });
}

// --- The batch file of README-Windows.txt ------------------------------------------------------

// The batch file that README-Windows.txt gives, as it stands there: its lines are the indented
// block that starts with "@echo off", written with Windows' line ends.
std::string BatchRecipe() {
  const std::string text = ReadFile(PAIRFORGE_WINDOWS_README);
  std::size_t at = text.find("\n    @echo off\n");
  if (at == std::string::npos) return "";
  std::string recipe;
  for (++at; text.compare(at, 4, "    ") == 0;) {
    const std::size_t end = text.find('\n', at);
    recipe += text.substr(at + 4, end - at - 4) + "\r\n";
    at = end + 1;
  }
  return recipe;
}

class WineBatchTest : public WineTest {
 protected:
  void SetUp() override {
    const std::string recipe = BatchRecipe();
    ASSERT_NE(recipe, "") << "no batch file in " << PAIRFORGE_WINDOWS_README;
    WriteFile(Project() / "go.mod", "module example.com/proj\n");
    WriteFile(Project() / "keys.bat", recipe);
    Install("Proj/bin/pairforge.exe");
    fs::remove_all(Backups());
  }
  void TearDown() override { fs::remove_all(Backups()); }

  // Where %USERPROFILE%\key-backups\shop lies: Wine makes the profile in its prefix, whatever
  // the environment says.
  static fs::path Backups() {
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = ::getpwuid(::getuid());
    if (prefix == nullptr || user == nullptr) return {};
    return fs::path(prefix) / "drive_c/users" / user->pw_name / "key-backups/shop";
  }

  Outcome Batch(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"/c", WindowsPath(Project() / "keys.bat")};
    all.insert(all.end(), args.begin(), args.end());
    Invocation invocation = Wine("cmd", all);
    invocation.cwd = Project().string();
    return RunChild(invocation);
  }

  fs::path Private() const { return KeyStore() / "api.private.key"; }
  fs::path Public() const { return KeyStore() / "api.public.key"; }
  std::pair<std::string, std::string> Pair(const fs::path& dir) const {
    return {ReadFile(dir / "api.private.key"), ReadFile(dir / "api.public.key")};
  }
};

// The pair is made once, kept by the next run, and replaced only when asked, after a copy of
// the old one into a new backup directory. A run that a program holding the public key open
// makes fail ends with status 1 and leaves the pair whole; every earlier backup stays as it was.
// Half a pair is refused. (One test: the backups lie in the Wine prefix, shared by every test.)
TEST_F(WineBatchTest, MakesThePairOnceAndReportsAFailedReplacementAsAFailure) {
  ASSERT_FALSE(Backups().empty());
  const Outcome made = Batch({});
  ASSERT_TRUE(made.exited && made.status == 0) << made;
  ASSERT_TRUE(IsCompletePair(Private(), Public()));
  const auto first = Pair(KeyStore());

  const Outcome again = Batch({});
  EXPECT_TRUE(again.exited && again.status == 0) << again;
  EXPECT_TRUE(Pair(KeyStore()) == first) << "the second run replaced the pair";
  EXPECT_FALSE(fs::exists(Backups()));

  const Outcome replaced = Batch({"new"});
  ASSERT_TRUE(replaced.exited && replaced.status == 0) << replaced;
  EXPECT_TRUE(IsCompletePair(Private(), Public()));
  const auto second = Pair(KeyStore());
  EXPECT_NE(second.first, first.first);
  EXPECT_TRUE(Pair(Backups() / "1") == first) << "backup 1 is not the first pair";

  // A program holds the public key open, for reading only: the run can't replace it.
  std::atomic<bool> release = false;
  Invocation holder =
      Wine(PAIRFORGE_WINDOWS_OPEN_HOLDER, {WindowsPath(Public()), WindowsPath(Root() / "held")});
  holder.interruptSignal = SIGKILL;
  holder.interruptWhen = [&] { return release.load(); };
  Outcome held;
  std::thread holding([&] { held = RunChild(holder); });
  for (int i = 0; i < 6000 && !fs::exists(Root() / "held") && !held.exited; ++i) ::usleep(10'000);
  const bool open = fs::exists(Root() / "held");
  const Outcome refused = open ? Batch({"new"}) : Outcome{};
  release = true;
  holding.join();
  ASSERT_TRUE(open) << "the holder did not open the public key: " << held;
  EXPECT_TRUE(refused.exited && refused.status == 1) << refused;
  EXPECT_TRUE(Pair(KeyStore()) == second) << "the failed run changed the pair";
  EXPECT_EQ(ListTree(KeyStore()), kApiPairAndLock);
  EXPECT_TRUE(Pair(Backups() / "1") == first) << "the failed run changed backup 1";

  // Once the holder has gone, a new pair, and the backups of both pairs before it.
  const Outcome after = Batch({"new"});
  ASSERT_TRUE(after.exited && after.status == 0) << after;
  EXPECT_TRUE(IsCompletePair(Private(), Public()));
  EXPECT_NE(Pair(KeyStore()).first, second.first);
  EXPECT_TRUE(Pair(Backups() / "1") == first) << "backup 1 is not the first pair";
  const std::set<std::string> backups = ListTree(Backups());
  EXPECT_TRUE(backups.contains("1/") && backups.contains("2/") && backups.contains("3/"))
      << testing::PrintToString(backups);
  EXPECT_TRUE(Pair(Backups() / "3") == second) << "backup 3 is not the pair before it";

  // Half a pair is neither completed nor replaced: the lone key file stays, and the run fails.
  const std::string key = ReadFile(Private());
  fs::remove(Public());
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"new"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome half = Batch(args);
    EXPECT_TRUE(half.exited && half.status == 1) << half;
    EXPECT_TRUE(half.err.contains("half a pair")) << half;
    EXPECT_EQ(ReadFile(Private()), key);
    EXPECT_EQ(ListTree(KeyStore()), (std::set<std::string>{"api.private.key", kLockFile}));
  }
  EXPECT_FALSE(fs::exists(Backups() / "4"));
  EXPECT_EQ(ListTree(Project()),
            (std::set<std::string>{"bin/", "bin/pairforge.exe", "go.mod", "keys.bat", "static/",
                                   "static/keystore/", "static/keystore/.pairforge.lock",
                                   "static/keystore/api.private.key"}));
}

// --- Console interrupts -------------------------------------------------------------------------

// Wine turns SIGINT into a Ctrl+C event for the program's console control handlers. The run is
// held at its log line by a standard error that is full, and interrupted there, after both key
// files are written: the files stay, the line never comes, and the status is 2.
TEST_F(WineTest, CtrlCEndsTheRunWithStatusTwoAndNoLogLine) {
  Invocation invocation = InProject({"api"});
  invocation.errorStream = e2e::ErrorStream::kFullPipe;
  const fs::path publicKey = KeyStore() / "api.public.key";
  invocation.interruptWhen = [&] {
    std::error_code ignored;
    return fs::file_size(publicKey, ignored) == 459;
  };

  const Outcome outcome = RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 2) << outcome;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(KeyFilesIn(Root()), (std::set<std::string>{"Proj/static/keystore/api.private.key",
                                                       "Proj/static/keystore/api.public.key"}));
}

// --- The console ------------------------------------------------------------------------------

// On a terminal Wine gives the program a console, whose code page here is 437: UTF-8 bytes
// written to it as they are would come out as other characters. Wine shows the console's
// Unicode text on the terminal in the host's UTF-8, around its own cursor controls.
TEST_F(WineTest, OnAConsoleTheLineIsShownAsUnicode) {
  Invocation invocation = InProject({"签名"});
  invocation.errorStream = e2e::ErrorStream::kTerminal;
  const Outcome outcome = RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_NE(outcome.err.find(SuccessMessage(Expand("{l}\\proj"), "签名")), std::string::npos)
      << outcome;
}

// --- Usage -------------------------------------------------------------------------------------

TEST_F(WineTest, AnyOtherArgumentCountAsksForOneAndCreatesNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a", "b"}, {"", ""}, {"a", "b", "c"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    const Invocation invocation = InProject(args);
    const std::set<std::string> before = ListTree(Root());
    ExpectLoggedOnly(RunChild(invocation), kUsage);
    EXPECT_EQ(ListTree(Root()), before);
  }
}

// --- Start-up --------------------------------------------------------------------------------

// The DLLs, by file name in lower case, that Wine's loader says it loaded (WINEDEBUG +loaddll)
// into the process of the program named `exe` from its own load on, on that process's thread.
std::set<std::string> LoadedAfter(const std::string& err, const std::string& exe) {
  std::set<std::string> loaded;
  std::string thread;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kLoaded = "Loaded L\"";
    const std::size_t mark = line.find(":trace:loaddll:");
    const std::size_t name = line.find(kLoaded);
    if (mark == std::string::npos || name == std::string::npos) continue;
    const std::size_t from = name + kLoaded.size();
    std::string path = AsciiLower(line.substr(from, line.find('"', from) - from));
    path = path.substr(path.find_last_of("\\/") + 1);
    if (thread.empty() && path == exe) thread = line.substr(0, mark);
    if (!thread.empty() && line.compare(0, mark, thread) == 0) loaded.insert(path);
  }
  return loaded;
}

// A run that ends at its usage message never draws a random byte, so nothing of its own asks
// for the cryptographic provider (rsaenh.dll, which brings CRYPT32, USER32 and GDI32 along
// under Wine); a key run does, through the random source, and loads them then.
TEST_F(WineTest, AUsageErrorLoadsNeitherShellNorWindowNorCertificateDlls) {
  Invocation invocation = InProject({});
  std::erase_if(invocation.env, [](const std::string& v) { return v.starts_with("WINEDEBUG="); });
  invocation.env.push_back("WINEDEBUG=-all,+loaddll");
  const Outcome outcome = RunChild(invocation);
  ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  const std::set<std::string> loaded = LoadedAfter(outcome.err, "pairforge.exe");
  ASSERT_TRUE(loaded.contains("kernel32.dll")) << "no loader trace read:\n" << outcome.err;
  for (const char* dll : {"shell32.dll", "user32.dll", "gdi32.dll", "crypt32.dll", "rsaenh.dll"}) {
    EXPECT_FALSE(loaded.contains(dll)) << dll << " was loaded\n" << outcome.err;
  }
}

// --- A path tens of thousands of elements deep ---------------------------------------------------

// GOMOD about as long as Windows lets a variable be (32,767 characters), with a file where its
// first directory should be: every directory on the way up is queried, one at a time, none is
// made, and the line names the file. (Wine would take minutes to make the directories instead:
// it looks each new one up on the host element by element.)
TEST_F(WineTest, GomodFifteenThousandElementsDeepBelowAFile) {
  WriteFile(Root() / "f", "in the way\n");
  Invocation invocation = Wine(WindowsPath(Install("Bin/pairforge.exe")), {"api"});
  std::string gomod = WindowsPath(Root() / "f");
  for (int i = 0; i < 15'000; ++i) gomod += "\\a";
  invocation.env.push_back("GOMOD=" + gomod + "\\go.mod");

  const Outcome outcome = RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLineWithSystemText(outcome.err, "mkdir " + WindowsPath(Root() / "f") + ": "));
  EXPECT_EQ(ReadFile(Root() / "f"), "in the way\n");
  EXPECT_EQ(ListTree(Root()), (std::set<std::string>{"Bin/", "Bin/pairforge.exe", "f"}));
}

// GOMOD on a device of the device namespace rather than on a drive or a share (a pipe here;
// never a port, which Wine would open): no directory of the project's can lie there, and nothing
// is asked of the device or made anywhere before the line says so.
TEST_F(WineTest, GomodOnADeviceCreatesNothing) {
  Invocation invocation = Wine(WindowsPath(Install("Bin/pairforge.exe")), {"api"});
  invocation.env.push_back("GOMOD=\\\\.\\pipe\\Proj\\go.mod");
  const std::set<std::string> before = ListTree(Root());

  const Outcome outcome = RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLineWithSystemText(outcome.err, "mkdir \\\\.\\pipe: "));
  EXPECT_EQ(ListTree(Root()), before);
}

// The same depth in the program path, which no file on the host can have: a helper starts the exe
// with a command line of its own whose first word is that path. No go.mod is found on the way up,
// so the fallback, the program's own directory, is the project, and the file is in its way.
TEST_F(WineTest, ProgramPathFourteenThousandElementsDeepBelowAFile) {
  if (GoModAbove(Root())) GTEST_SKIP() << "a go.mod above " << Root();
  WriteFile(Root() / "f", "in the way\n");
  std::string program = WindowsPath(Root() / "f");
  for (int i = 0; i < 14'000; ++i) program += "\\a";
  Invocation invocation =
      Wine(PAIRFORGE_WINDOWS_LAUNCHER,
           {WindowsPath(Install("Bin/pairforge.exe")), "\"" + program + "\\pairforge.exe\" api"});

  const Outcome outcome = RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLineWithSystemText(outcome.err,
                                         "mkdir " + AsciiLower(WindowsPath(Root() / "f")) + ": "));
  EXPECT_EQ(ReadFile(Root() / "f"), "in the way\n");
  EXPECT_EQ(ListTree(Root()), (std::set<std::string>{"Bin/", "Bin/pairforge.exe", "f"}));
}

// --- Failures ---------------------------------------------------------------------------------

class WineFailureTest : public WineTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(WineFailureTest, LogsTheErrorAndLeavesWhatStoodInTheWay) {
  const FailureCase& c = GetParam();
  const Invocation invocation = InProject({c.keyName});
  MakeWhatStandsInTheWay(c, Project());

  const Outcome outcome = RunChild(invocation);
  ExpectOneLine(outcome, c.exact, c.prefix);
  for (const char* file : c.files) EXPECT_EQ(ReadFile(Project() / file), kInTheWay) << file;
}

INSTANTIATE_TEST_SUITE_P(
    KeyStore, WineFailureTest,
    testing::Values(
        FailureCase{
            .name = "StaticIsAFile", .files = {"static"}, .prefix = "mkdir {l}\\proj\\static: "},
        FailureCase{.name = "KeyStoreIsAFile",
                    .files = {"static/keystore"},
                    .prefix = "mkdir {l}\\proj\\static\\keystore: "},
        FailureCase{.name = "PrivateKeyPathIsADirectory",
                    .dirs = {"static/keystore/api.private.key"},
                    .exact = "open {l}\\proj/static/keystore/api.private.key: is a directory"},
        FailureCase{.name = "NameIntoAMissingSubdirectory",
                    .keyName = "sub/api",
                    .prefix = "open {l}\\proj/static/keystore/sub/api.private.key: "},
        FailureCase{.name = "ReadOnlyPrivateKeyIsNotReplaced",
                    .files = {"static/keystore/api.private.key"},
                    .readOnly = {"static/keystore/api.private.key"},
                    .prefix = "open {l}\\proj/static/keystore/api.private.key: "},
        FailureCase{.name = "ReadOnlyPublicKeyIsNotReplaced",
                    .files = {"static/keystore/api.public.key"},
                    .readOnly = {"static/keystore/api.public.key"},
                    .prefix = "open {l}\\proj/static/keystore/api.public.key: "}),
    CaseName<FailureCase>);

}  // namespace
}  // namespace e2e
