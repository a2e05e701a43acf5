// The private key's encoding under Valgrind's memcheck, with the key's digits marked undefined
// from their export on: no branch and no address may depend on them, from the fixed-width
// digits through the DER, the PEM text and the wiping, but for what the encoder declassifies
// (the lengths the DER shows) and the text right before it is written. A mutant of the encoder
// that looks its base64 digits up in a table, as it once did, shows that memcheck catches it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/key_reader.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/time_limits.h"

namespace {

constexpr int kMemcheckFound = 99;  // the status memcheck ends with when it found anything

// The probe under memcheck; it writes in `tmp` alone (memcheck keeps files of its own there).
e2e::Outcome RunUnderMemcheck(const char* probe, const testing_support::ScopedTempDir& tmp) {
  e2e::Invocation invocation;
  invocation.executable = PAIRFORGE_VALGRIND;
  invocation.argv = {"valgrind",
                     "--quiet",
                     "--tool=memcheck",
                     "--error-exitcode=" + std::to_string(kMemcheckFound),
                     "--track-origins=yes",
                     probe};
  invocation.env = {"TMPDIR=" + tmp.str()};
  invocation.cwd = tmp.str();
  invocation.writableRoot = tmp.str();
  // Key generation under memcheck takes seconds; this only guards against a hang.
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

TEST_F(ConstantTimeTest, EncodingNeitherBranchesOnNorIndexesByTheKey) {
  const e2e::Outcome outcome = RunUnderMemcheck(PAIRFORGE_ENCODING_PROBE, tmp_);
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, 0) << outcome;
  // With --quiet memcheck says nothing unless it found something.
  EXPECT_EQ(outcome.err, "");

  // The probe wrote a sound key, as the tool does: the marked path is the real one.
  const auto pem = e2e::ReadPem(outcome.out);
  ASSERT_TRUE(pem.has_value()) << outcome.out;
  EXPECT_EQ(pem->label, "RSA PRIVATE KEY");
  EXPECT_EQ(pem->trailingBytes, 0u);
  const e2e::Pkey key = e2e::DecodePkcs1PrivateKey(pem->der);
  ASSERT_NE(key, nullptr) << outcome.out;
  EXPECT_TRUE(e2e::PassesKeyCheck(key.get()));
}

TEST_F(ConstantTimeTest, MemcheckCatchesBase64DigitsLookedUpInATable) {
  const e2e::Outcome outcome = RunUnderMemcheck(PAIRFORGE_TABLE_MUTANT, tmp_);
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, kMemcheckFound) << outcome;
  // An address that depends on the key, in the PEM encoder.
  for (const char* said : {"Use of uninitialised value of size", "EncodePEM"}) {
    EXPECT_NE(outcome.err.find(said), std::string::npos) << said << "\n" << outcome.err;
  }
}

}  // namespace
