// Runs the cross-built pairforge.exe under Wine as a Windows user would: from the host, with
// Windows paths (Wine shows the host's root as drive Z:), an explicit environment, real exit
// statuses, and key files judged by the host's OpenSSL. Wine's system messages differ from
// Windows' in wording, so failures are checked for the operation and path around the message.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/failure_table.h"
#include "tests/support/key_checks.h"
#include "tests/support/key_reader.h"
#include "tests/support/log_line.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/success_table.h"
#include "tests/support/temp_tree.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedTempDir;

// Every run but the first in a fresh prefix takes a second or two; that one much longer.
constexpr std::chrono::seconds kWineTimeout = Stretched(std::chrono::seconds(180));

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

  // wine64 <program> <args...> in the root; Wine itself needs its prefix and its settings.
  Invocation Wine(const std::string& program, const std::vector<std::string>& args) const {
    Invocation invocation;
    invocation.executable = PAIRFORGE_WINE;
    invocation.argv = {"wine64", program};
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
  EXPECT_EQ(ListTree(KeyStore()), (std::set<std::string>{"api.private.key", "api.public.key"}));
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
