// Runs the built pairforge binary as a user would: real trees in temporary directories, an
// explicit environment, real exit statuses, and key files judged by OpenSSL.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/emulation.h"
#include "tests/support/failure_table.h"
#include "tests/support/key_checks.h"
#include "tests/support/key_reader.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"
#include "tests/support/success_table.h"

namespace e2e {
namespace {

// Drives the program as a child process and judges it by what it leaves behind: its log line, the
// files and their modes, and the keys inside them. A test prepares a project tree, describes the
// run in an Invocation, adjusts that where needed, and hands it to RunChild; the Outcome and the
// tree are then compared with what the case expects. Where a test compares listings, the first is
// taken after all its own setup, so that a difference can only come from the run. KeyFileTest
// differs from the other fixtures: it makes one pair for the suite and its tests share the two
// texts through static members.
constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

// --- Successful runs: where the key store is and what the message names ----------------------

// The rows are in success_cases_native.txt; {t} in a row is the case's root.
class SuccessfulRunTest : public PairforgeTest, public testing::WithParamInterface<SuccessCase> {};

TEST_P(SuccessfulRunTest, NamesTheKeyStoreAndWritesBothFilesThere) {
  // The steps and checks for a row lie in RunSuccessCase, which the Wine tests call too. The hooks
  // give it what differs here: the root, how a program is installed, how placeholders are filled
  // in and how a run is put together.
  RunSuccessCase(
      GetParam(),
      {.root = Root(),
       .install = [this](const std::string& relative) { return Install(relative); },
       .expand = [this](const std::string& text) { return Expand(text, Root()); },
       .invoke =
           [this](const fs::path& program, const std::string& invoked, const std::string& keyName) {
             // The file to execute and argv[0] are passed separately, so a row can have the
             // program invoked under a path other than the one it was installed at.
             return MakeInvocation(Root(), program, {invoked, keyName});
           }});
}

// Both suites read the same table, and the second argument picks the rows. GoogleTest evaluates
// these generators before it runs the first test, so loading them can't depend on a fixture.
INSTANTIATE_TEST_SUITE_P(ProjectPath, SuccessfulRunTest,
                         testing::ValuesIn(LoadSuccessCases(PAIRFORGE_NATIVE_CASES, "ProjectPath")),
                         CaseName<SuccessCase>);

INSTANTIATE_TEST_SUITE_P(KeyName, SuccessfulRunTest,
                         testing::ValuesIn(LoadSuccessCases(PAIRFORGE_NATIVE_CASES, "KeyName")),
                         CaseName<SuccessCase>);

// --- The key files themselves, read by OpenSSL ------------------------------------------------

// One pair, made once for all the checks on its contents.
class KeyFileTest : public testing::Test {
 protected:
  // The program is copied into the directory that holds go.mod, so the pair is expected under
  // proj/static/keystore. A static function can't use a fixture object's helpers, which is why the
  // tree is built by hand here.
  static void SetUpTestSuite() {
    HostGuard guard;
    tmp_ = std::make_unique<ScopedTempDir>();
    const fs::path project = tmp_->path() / "proj";
    WriteFile(project / "go.mod", "");
    const fs::path program = project / "pairforge";
    fs::copy_file(PAIRFORGE_BINARY, program);
    outcome_ = std::make_unique<Outcome>(
        RunChild(MakeInvocation(tmp_->path(), program, {program.string(), "api"})));
    // The tests of this suite work on these two strings and never go back to the disk, so they can
    // run in any order.
    privateText_ = ReadFile(project / "static/keystore/api.private.key");
    publicText_ = ReadFile(project / "static/keystore/api.public.key");
  }
  // Releases the objects when the suite ends; as static members they would otherwise live until
  // after main has returned.
  static void TearDownTestSuite() {
    outcome_.reset();
    tmp_.reset();
  }

  // The null check must come first, because the second assertion dereferences outcome_. A fatal
  // failure in SetUp keeps GoogleTest from running the test body, so the tests can take a finished
  // run for granted.
  void SetUp() override {
    ASSERT_NE(outcome_, nullptr) << "the run could not start";
    ASSERT_TRUE(outcome_->exited && outcome_->status == 0 && outcome_->out.empty()) << *outcome_;
  }

  // Gives an empty Pkey when the text holds no PEM block, so callers assert on the result before
  // they use get(). Each call decodes the text anew.
  static Pkey PrivateKey() {
    const auto pem = ReadPem(privateText_);
    return pem ? DecodePkcs1PrivateKey(pem->der) : Pkey();
  }
  // An unreadable file gives an empty vector, which PublicKey hands to the decoder as it is.
  static std::vector<unsigned char> PublicDer() {
    const auto pem = ReadPem(publicText_);
    return pem ? pem->der : std::vector<unsigned char>();
  }
  static Pkey PublicKey() { return DecodeSpkiPublicKey(PublicDer()); }

  static inline std::unique_ptr<ScopedTempDir> tmp_;
  static inline std::unique_ptr<Outcome> outcome_;
  static inline std::string privateText_;
  static inline std::string publicText_;
};

TEST_F(KeyFileTest, BothFilesArePemWithSixtyFourCharacterLinesAndLfEndings) {
  EXPECT_TRUE(HasPemLayout(privateText_, "RSA PRIVATE KEY"));
  EXPECT_TRUE(HasPemLayout(publicText_, "RSA PUBLIC KEY"));
  // The pairs point to the texts instead of copying them. std::pair turns the two literals, arrays
  // of 16 and 15 bytes, into const char*, which gives both elements the one type that a braced
  // list needs.
  for (const auto& [text, label] :
       {std::pair{&privateText_, "RSA PRIVATE KEY"}, std::pair{&publicText_, "RSA PUBLIC KEY"}}) {
    SCOPED_TRACE(label);
    const auto pem = ReadPem(*text);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->label, label);
    // An encrypted key in this PEM form would carry Proc-Type and DEK-Info headers, so an empty
    // header block also shows that the key is stored without a passphrase.
    EXPECT_EQ(pem->headers, "");
    EXPECT_EQ(pem->trailingBytes, 0u);
  }
}

TEST_F(KeyFileTest, PrivateKeyIsPkcs1Rsa2048WithExponent65537) {
  const Pkey key = PrivateKey();
  ASSERT_TRUE(key) << "not an RSA private key in PKCS #1";
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  // The number is compared as hexadecimal in whole bytes: 01 00 01 is 65536 + 1 = 65537.
  EXPECT_EQ(BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_E), "010001");
  EXPECT_TRUE(PassesKeyCheck(key.get()));
  // RSAPrivateKey is nine INTEGERs (version 0, n, e, d, p, q and the CRT values); a PKCS #8
  // PrivateKeyInfo would hold an AlgorithmIdentifier and an OCTET STRING.
  const auto pem = ReadPem(privateText_);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(SequenceElementTypes(pem->der), std::vector<int>(9, V_ASN1_INTEGER));
}

TEST_F(KeyFileTest, PublicKeyIsTheSubjectPublicKeyInfoOfThePrivateKey) {
  EXPECT_EQ(publicText_.size(), 459u);
  const Pkey privateKey = PrivateKey();
  const Pkey publicKey = PublicKey();
  ASSERT_TRUE(privateKey);
  ASSERT_TRUE(publicKey) << "not an RSA SubjectPublicKeyInfo";
  EXPECT_TRUE(EVP_PKEY_is_a(publicKey.get(), "RSA"));
  EXPECT_EQ(BigNumberHex(publicKey.get(), OSSL_PKEY_PARAM_RSA_N),
            BigNumberHex(privateKey.get(), OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(BigNumberHex(publicKey.get(), OSSL_PKEY_PARAM_RSA_E), "010001");
  EXPECT_TRUE(SignatureVerifies(privateKey.get(), publicKey.get()));
}

// Despite its label the public file holds no bare PKCS #1 RSAPublicKey.
TEST_F(KeyFileTest, PublicKeyIsNotABarePkcs1RsaPublicKey) {
  const std::vector<unsigned char> der = PublicDer();
  // SEQUENCE { AlgorithmIdentifier, BIT STRING }, where RSAPublicKey is two INTEGERs.
  EXPECT_EQ(SequenceElementTypes(der), (std::vector<int>{V_ASN1_SEQUENCE, V_ASN1_BIT_STRING}));
  // Empty input is no RSAPublicKey either, so this refusal counts only together with the check
  // above, which shows that the DER was read and has the expected shape.
  EXPECT_FALSE(DecodePkcs1PublicKey(der));

  // The same reader does take a real RSAPublicKey, so its refusal above means something.
  const Pkey publicKey = PublicKey();
  ASSERT_TRUE(publicKey);
  const std::vector<unsigned char> pkcs1 = EncodePkcs1PublicKey(publicKey.get());
  EXPECT_EQ(SequenceElementTypes(pkcs1), (std::vector<int>{V_ASN1_INTEGER, V_ASN1_INTEGER}));
  EXPECT_TRUE(DecodePkcs1PublicKey(pkcs1));
}

// --- Usage -------------------------------------------------------------------------------------

struct UsageCase {
  const char* name = "";
  std::vector<std::string> args = {};  // after argv[0]
  bool programName = true;             // false: argv is an empty array, argc 0
};

// GoogleTest finds PrintTo through the argument's namespace, so it must stay beside the type.
// Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public PairforgeTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, AsksForOneArgumentAndCreatesNothing) {
  const UsageCase& c = GetParam();
  if (!c.programName) {
    PAIRFORGE_SKIP_UNDER_EMULATION("qemu gives every program an argv[0]: its own path's, if none");
  }
  Invocation invocation = InProject(c.args);
  // The program still starts, because the executable is a field of its own in the Invocation and
  // isn't taken from argv.
  if (!c.programName) invocation.argv.clear();
  invocation.cwd = Project().string();
  // Listed after InProject has set up the project, or the setup itself would count as a change.
  const std::set<std::string> before = ListTree(Root());

  ExpectLoggedOnly(RunChild(invocation), kUsage);
  EXPECT_EQ(ListTree(Root()), before);
}

// The number of arguments decides, not what they hold: two empty strings are still two arguments.
// Only argc 2, the program name and one key name, is accepted, and the last row covers argc 0.
INSTANTIATE_TEST_SUITE_P(
    ArgumentCount, UsageTest,
    testing::Values(UsageCase{.name = "NoKeyName"},
                    UsageCase{.name = "TwoKeyNames", .args = {"a", "b"}},
                    UsageCase{.name = "ThreeKeyNames", .args = {"a", "b", "c"}},
                    UsageCase{.name = "TwoEmptyKeyNames", .args = {"", ""}},
                    UsageCase{.name = "EmptyArgumentVector", .programName = false}),
    CaseName<UsageCase>);

// --- Failures ---------------------------------------------------------------------------------

class FailureTest : public PairforgeTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, LogsTheErrorAndWritesNoKey) {
  const FailureCase& c = GetParam();
  const Invocation invocation = InProject({c.keyName});
  MakeWhatStandsInTheWay(c, Project());
  const std::set<std::string> before = ListTree(Root());

  ExpectLoggedOnly(RunChild(invocation), Expand(c.exact, Root()));
  // PrivateKeyPathIsADirectory puts a directory under a key file's name, so this relies on
  // KeyFilesIn leaving directories out.
  EXPECT_EQ(KeyFilesIn(Root()), std::set<std::string>{});
  // Set for the cases that stop at mkdir. When the failure comes at open, the run may already have
  // made directories, as in NameIntoAMissingSubdirectory, where static/keystore doesn't exist
  // beforehand.
  if (c.treeUnchanged) {
    EXPECT_EQ(ListTree(Root()), before);
  }
}

// The rows without a keyName use the default of FailureCase, which has to be api for the path in
// the message of PrivateKeyPathIsADirectory to match.
INSTANTIATE_TEST_SUITE_P(
    KeyStore, FailureTest,
    testing::Values(
        FailureCase{.name = "StaticIsAFile",
                    .files = {"static"},
                    .exact = "mkdir {t}/proj/static: not a directory",
                    .treeUnchanged = true},
        FailureCase{.name = "KeyStoreIsAFile",
                    .files = {"static/keystore"},
                    .exact = "mkdir {t}/proj/static/keystore: not a directory",
                    .treeUnchanged = true},
        FailureCase{.name = "PrivateKeyPathIsADirectory",
                    .dirs = {"static/keystore/api.private.key"},
                    .exact = "open {t}/proj/static/keystore/api.private.key: is a directory"},
        FailureCase{
            .name = "NameIntoAMissingSubdirectory",
            .keyName = "sub/api",
            .exact =
                "open {t}/proj/static/keystore/sub/api.private.key: no such file or directory"}),
    CaseName<FailureCase>);

// --- Replacing an existing pair ----------------------------------------------------------------

TEST_F(PairforgeTest, SecondRunReplacesBothFilesWithANewPair) {
  const Invocation invocation = InProject({"api"});
  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  const std::string firstPrivate = PrivateModulus(KeyStore() / "api.private.key");
  const std::string firstPublic = PublicModulus(KeyStore() / "api.public.key");
  // Must hold before the comparisons, since two empty strings would pass as the same modulus.
  ASSERT_FALSE(firstPrivate.empty());
  ASSERT_EQ(firstPublic, firstPrivate);

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  const std::string secondPrivate = PrivateModulus(KeyStore() / "api.private.key");
  ASSERT_FALSE(secondPrivate.empty());
  EXPECT_NE(secondPrivate, firstPrivate);
  EXPECT_EQ(PublicModulus(KeyStore() / "api.public.key"), secondPrivate);
}

struct ExistingModeCase {
  const char* name;
  // The rows below are positional: private and public mode before the run, then private and public
  // mode after it.
  unsigned privateBefore, publicBefore;
  unsigned privateAfter, publicAfter;
};

void PrintTo(const ExistingModeCase& c, std::ostream* os) { *os << c.name; }

class ExistingFileTest : public PairforgeTest,
                         public testing::WithParamInterface<ExistingModeCase> {};

// Longer junk than either key, so that old bytes left after the new key would show.
TEST_P(ExistingFileTest, IsReplacedByTheNewKeyAloneAndKeepsItsModeButNoOneElseReadsTheSecret) {
  const ExistingModeCase& c = GetParam();
  const Invocation invocation = InProject({"api"});
  const fs::path privateFile = KeyStore() / "api.private.key";
  const fs::path publicFile = KeyStore() / "api.public.key";
  WriteFile(privateFile, std::string(4000, 'x'));
  WriteFile(publicFile, std::string(4000, 'y'));
  // Setting the mode explicitly makes it exact; the mode a file gets at creation is cut by the
  // umask of the test process.
  fs::permissions(privateFile, static_cast<fs::perms>(c.privateBefore));
  fs::permissions(publicFile, static_cast<fs::perms>(c.publicBefore));

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  // Compared as octal text so that a failure shows 0640 rather than 416.
  EXPECT_EQ(Octal(ModeOf(privateFile)), Octal(c.privateAfter));
  EXPECT_EQ(Octal(ModeOf(publicFile)), Octal(c.publicAfter));
  // A key written over the junk without truncation would leave the file at 4000 bytes.
  EXPECT_EQ(ReadFile(publicFile).size(), 459u);
  const std::string modulus = PrivateModulus(privateFile);
  EXPECT_FALSE(modulus.empty());
  EXPECT_EQ(PublicModulus(publicFile), modulus);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExistingFileTest,
                         testing::Values(ExistingModeCase{"WorldReadable", 0644, 0640, 0600, 0640},
                                         ExistingModeCase{"WorldWritable", 0666, 0666, 0600, 0666},
                                         ExistingModeCase{"OthersOnly", 0604, 0604, 0600, 0604},
                                         ExistingModeCase{"OwnerOnly", 0600, 0600, 0600, 0600}),
                         CaseName<ExistingModeCase>);

// --- Modes of new files and directories ---------------------------------------------------------

struct UmaskCase {
  const char* name;
  mode_t umask;
  unsigned privateMode, publicMode, dirMode;
};

void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }

class UmaskTest : public PairforgeTest, public testing::WithParamInterface<UmaskCase> {};

TEST_P(UmaskTest, NewFilesAndDirectoriesFollowTheUmaskButThePrivateKeyStaysPrivate) {
  const UmaskCase& c = GetParam();
  Invocation invocation = InProject({"api"});
  invocation.umask = c.umask;

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(Project().string(), "api"));
  EXPECT_EQ(Octal(ModeOf(KeyStore() / "api.private.key")), Octal(c.privateMode));
  EXPECT_EQ(Octal(ModeOf(KeyStore() / "api.public.key")), Octal(c.publicMode));
  EXPECT_EQ(Octal(ModeOf(Project() / "static")), Octal(c.dirMode));
  EXPECT_EQ(Octal(ModeOf(KeyStore())), Octal(c.dirMode));
}

// New public files start from 0666 and directories from 0777, less the umask: 027 gives 0640 and
// 0750. The private key starts from 0600, and as none of these umasks takes a bit from the owner,
// it stays 0600 in every row, even under umask 0.
INSTANTIATE_TEST_SUITE_P(NewFiles, UmaskTest,
                         testing::Values(UmaskCase{"Umask022", 022, 0600, 0644, 0755},
                                         UmaskCase{"Umask077", 077, 0600, 0600, 0700},
                                         UmaskCase{"Umask027", 027, 0600, 0640, 0750},
                                         UmaskCase{"Umask000", 0, 0600, 0666, 0777}),
                         CaseName<UmaskCase>);

// --- The time stamp ---------------------------------------------------------------------------

TEST_F(PairforgeTest, StampsTheLineWithLocalTime) {
  Invocation invocation = InProject({"api"});
  // Five and a half hours east of UTC, spelt out so that no zone database is needed; the half
  // hour catches an offset applied in whole hours.
  invocation.env.push_back("TZ=PFT-05:30");
  // POSIX counts TZ offsets westward, so the minus sign there means ahead of UTC. The sum is 19800
  // seconds.
  constexpr std::time_t kOffset = 5 * 3600 + 30 * 60;

  // The clock is read on both sides of the run, in whole seconds like the stamp, so the bounds
  // below include equality.
  const std::time_t before = std::time(nullptr);
  const Outcome outcome = RunChild(invocation);
  const std::time_t after = std::time(nullptr);

  ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
  std::tm shown{};
  // Asserted because fields that weren't read would stay zero and still give a time. %d reads 08
  // and 09 as decimal, which %i would not.
  ASSERT_EQ(
      std::sscanf(outcome.err.c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &shown.tm_year, &shown.tm_mon,
                  &shown.tm_mday, &shown.tm_hour, &shown.tm_min, &shown.tm_sec),
      6);
  // std::tm counts years from 1900 and months from 0, so 2024/03 becomes 124 and 2.
  shown.tm_year -= 1900;
  shown.tm_mon -= 1;
  // timegm reads the fields as UTC whatever the zone of the test process, where mktime would apply
  // that zone. A stamp of 12:00:00 is first taken as 12:00 UTC, and less the offset it is 06:30
  // UTC, the real moment.
  const std::time_t when = ::timegm(&shown) - kOffset;
  EXPECT_LE(before, when) << outcome.err;
  EXPECT_LE(when, after) << outcome.err;
}

}  // namespace
}  // namespace e2e
