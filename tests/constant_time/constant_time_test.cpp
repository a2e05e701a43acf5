// Key generation under Valgrind's memcheck. From the random draw to the written text, with every
// drawn byte marked undefined, no branch and no address of ours may depend on a secret but for
// what our code declassifies (signature/declassify.h): the candidates, the primes, the key built
// from them, its digits, DER and PEM text. OpenSSL's exponentiations, with base and exponent
// secret, are held to the same. OpenSSL's own routines that branch on secrets are suppressed by
// name in openssl.supp, each with its reason; nothing of ours is. A table of mutants, each one
// fault put back into one file at build time, shows what memcheck catches.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/key_reader.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/time_limits.h"

namespace {

constexpr int kMemcheckFound = 99;  // the status memcheck ends with when it found anything

// Whether this build's big-number library exponentiates in constant time (OpenSSL): only then
// can the key be watched from the draw on.
constexpr bool kConstantTimeBackEnd = PAIRFORGE_BIGNUM_CONSTANT_TIME;

// `argv` under memcheck; the program writes in `tmp` alone (memcheck keeps files of its own
// there).
e2e::Outcome RunUnderMemcheck(const std::string& program, std::vector<std::string> args,
                              const testing_support::ScopedTempDir& tmp) {
  e2e::Invocation invocation;
  invocation.executable = PAIRFORGE_VALGRIND;
  invocation.argv = {"valgrind", "--quiet", "--tool=memcheck",
                     "--error-exitcode=" + std::to_string(kMemcheckFound), "--track-origins=yes",
                     // Deep enough for every suppression to see the OpenSSL call it names.
                     "--num-callers=50", std::string("--suppressions=") + PAIRFORGE_SUPPRESSIONS,
                     program};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = {"TMPDIR=" + tmp.str()};
  invocation.cwd = tmp.str();
  invocation.writableRoot = tmp.str();
  // A 2048-bit key under memcheck takes some ten seconds; this only guards against a hang.
  invocation.timeout = e2e::Stretched(std::chrono::seconds(90), e2e::Pace::kMemcheck);
  return e2e::RunChild(invocation);
}

class ConstantTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(PAIRFORGE_VALGRIND).empty()) {
      GTEST_SKIP() << "valgrind or its header valgrind/memcheck.h was not found when the build "
                      "was configured (scripts/install-deps test installs it)";
    }
  }
  testing_support::ScopedTempDir tmp_;
};

constexpr const char* kVariableTimeBackEnd =
    "libgcrypt promises no constant-time path (its exponentiation gcry_mpi_powm is "
    "variable-time): memcheck would report inside it on secret numbers; the OpenSSL build runs "
    "this";

// A run in which memcheck found nothing; with --quiet it then says nothing at all.
void ExpectNoReport(const e2e::Outcome& outcome) {
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, 0) << outcome;
  EXPECT_EQ(outcome.err, "");
}

// The key probe's text is a sound key, as the tool's is: the watched path is the real one.
void ExpectSoundKey(const e2e::Outcome& outcome) {
  const auto pem = e2e::ReadPem(outcome.out);
  ASSERT_TRUE(pem.has_value()) << outcome.out;
  EXPECT_EQ(pem->label, "RSA PRIVATE KEY");
  EXPECT_EQ(pem->trailingBytes, 0u);
  const e2e::Pkey key = e2e::DecodePkcs1PrivateKey(pem->der);
  ASSERT_NE(key, nullptr) << outcome.out;
  EXPECT_TRUE(e2e::PassesKeyCheck(key.get()));
}

TEST_F(ConstantTimeTest, TheKeyFromTheDrawToTheFileNeitherBranchesOnNorIndexesBySecrets) {
  if (!kConstantTimeBackEnd) GTEST_SKIP() << kVariableTimeBackEnd;
  const e2e::Outcome outcome = RunUnderMemcheck(PAIRFORGE_KEY_PROBE, {"draw"}, tmp_);
  ExpectNoReport(outcome);
  ExpectSoundKey(outcome);
}

TEST_F(ConstantTimeTest, ExportAndEncodingNeitherBranchOnNorIndexByTheKey) {
  if (!kConstantTimeBackEnd) GTEST_SKIP() << kVariableTimeBackEnd;
  const e2e::Outcome outcome = RunUnderMemcheck(PAIRFORGE_KEY_PROBE, {"key"}, tmp_);
  ExpectNoReport(outcome);
  ExpectSoundKey(outcome);
}

TEST_F(ConstantTimeTest, EncodingNeitherBranchesOnNorIndexesByTheKey) {
  const e2e::Outcome outcome = RunUnderMemcheck(PAIRFORGE_KEY_PROBE, {"export"}, tmp_);
  ExpectNoReport(outcome);
  ExpectSoundKey(outcome);
}

TEST_F(ConstantTimeTest, OpenSslExponentiationsNeitherBranchOnNorIndexByBaseOrExponent) {
  if (!kConstantTimeBackEnd) GTEST_SKIP() << kVariableTimeBackEnd;
  ExpectNoReport(RunUnderMemcheck(PAIRFORGE_EXPONENTIATION_PROBE, {}, tmp_));
}

// A mutant of tests/constant_time/Mutants.cmake, and where memcheck must say it found the fault:
// the kind of use and the function of ours (or of OpenSSL's) that makes it.
struct Mutant {
  const char* name;
  std::vector<std::string> args;  // the probe's arguments
  bool needsConstantTimeBackEnd;  // watched from the draw, or OpenSSL's exponentiation probe
  std::vector<std::string> said;
};

// Where memcheck reports a use inside a C library function that it replaces with its own (the
// compiler may call memcmp by another name, such as bcmp).
const std::string kInLibc = "vgpreload_memcheck";

const Mutant kMutants[] = {
    {"encoder_branch", {"export"}, false, {"Conditional jump or move", "Base64Digit", "EncodePEM"}},
    {"encoder_early_exit", {"export"}, false, {"Conditional jump or move", "AppendInteger"}},
    {"encoder_lookup", {"export"}, false, {"Use of uninitialised value of size", "EncodePEM"}},
    {"encoder_memcmp", {"export"}, false, {"Conditional jump or move", kInLibc, "AppendInteger"}},
    {"encoder_strnlen", {"export"}, false, {"Conditional jump or move", kInLibc, "EncodePEM"}},
    {"export_early_exit", {"key"}, true, {"Conditional jump or move", "ExportPrivateKey"}},
    {"s_count_early_exit", {"draw"}, true, {"Conditional jump or move", "CountTwos", "Prepare"}},
    {"base_rejection", {"draw"}, true, {"Conditional jump or move", "RandomBase"}},
    {"exponentiation_variable_time", {}, true, {"BN_mod_exp_mont ", "signature::ModExp"}},
    {"constant_time_flag_lost", {}, true, {"BN_ucmp", "BN_mod_exp_mont_consttime"}},
};

// The row's name in test listings, rather than its bytes.
void PrintTo(const Mutant& mutant, std::ostream* out) { *out << mutant.name; }

class MemcheckCatches : public ConstantTimeTest, public testing::WithParamInterface<Mutant> {};

TEST_P(MemcheckCatches, TheMutant) {
  const Mutant& mutant = GetParam();
  if (mutant.needsConstantTimeBackEnd && !kConstantTimeBackEnd) {
    GTEST_SKIP() << kVariableTimeBackEnd;
  }
  const auto program = std::filesystem::path(PAIRFORGE_MUTANT_DIR) / mutant.name;
  const e2e::Outcome outcome = RunUnderMemcheck(program.string(), mutant.args, tmp_);
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, kMemcheckFound) << outcome;
  for (const std::string& said : mutant.said) {
    EXPECT_NE(outcome.err.find(said), std::string::npos) << said << "\n" << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Mutants, MemcheckCatches, testing::ValuesIn(kMutants),
                         [](const testing::TestParamInfo<Mutant>& row) {
                           return std::string(row.param.name);
                         });

// Every mutant that the build made has its row above, so that none is made and never run.
TEST_F(ConstantTimeTest, EveryMutantBuiltHasARow) {
  std::string_view built = PAIRFORGE_BUILT_MUTANTS;
  while (!built.empty()) {
    const std::string_view name = built.substr(0, built.find(','));
    built.remove_prefix(std::min(built.size(), name.size() + 1));
    EXPECT_TRUE(std::any_of(std::begin(kMutants), std::end(kMutants),
                            [&](const Mutant& m) { return m.name == name; }))
        << name << " is built but has no row in kMutants";
  }
}

}  // namespace
