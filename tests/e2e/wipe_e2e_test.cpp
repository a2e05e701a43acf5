// Secrets are wiped on every path: the test copy of the tool searches its whole writable memory
// as the last thing it does (secret_scan.cpp) for every random block it drew and for the numbers
// and PEM text of the private key it wrote. Nothing of them may be left, freed or not, in the
// heap or in the dead frames of the stack.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

struct WipeCase {
  const char* name;
  std::vector<const char*> dirs = {};    // made before the run, relative to the project
  std::vector<std::string> faults = {};  // settings of the test copy's getrandom
  const char* message;                   // {t} is the case's root
  bool keyWritten = true;                // the private key file holds the key to look for
};

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class WipeTest : public PairforgeTest, public testing::WithParamInterface<WipeCase> {};

TEST_P(WipeTest, NothingSecretIsLeftInMemoryAtExit) {
  const WipeCase& c = GetParam();
  Invocation invocation = InProject({"api"}, PAIRFORGE_TEST_COPY);
  for (const char* dir : c.dirs) fs::create_directories(Project() / dir);
  const fs::path report = Root() / "scan-report";
  invocation.env.insert(invocation.env.end(), c.faults.begin(), c.faults.end());
  invocation.env.push_back("PAIRFORGE_SCAN_REPORT=" + report.string());
  invocation.env.push_back("PAIRFORGE_SCAN_KEY_FILE=" + (KeyStore() / "api.private.key").string());

  ExpectLoggedOnly(RunChild(invocation), Expand(c.message, Root()));

  const std::string findings = ReadFile(report);
  std::istringstream lines(findings);
  std::string last;
  for (std::string line; std::getline(lines, line); last = line) {
    if (!line.starts_with("windows ")) ADD_FAILURE() << "left in memory: " << line;
  }
  std::size_t windows = 0, regions = 0, bytes = 0, found = 1;
  ASSERT_EQ(std::sscanf(last.c_str(), "windows %zu regions %zu bytes %zu found %zu", &windows,
                        &regions, &bytes, &found),
            4)
      << "no scan report: \"" << findings << "\"";
  EXPECT_EQ(found, 0u) << findings;
  EXPECT_GT(bytes, 0u) << "the search read no memory at all";
  // Two windows a block drawn, and six key numbers and two PEM lines when the key was written.
  EXPECT_GT(windows, c.keyWritten ? 16u : 0u);
  EXPECT_EQ(fs::is_regular_file(KeyStore() / "api.private.key"), c.keyWritten);
  std::cout << "searched " << bytes << " bytes in " << regions << " regions for " << windows
            << " windows\n";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WipeTest,
    testing::Values(
        WipeCase{.name = "Success",
                 .message = "密钥生成成功，请查看 {t}/proj/static/keystore/api.***.key"},
        WipeCase{.name = "PrivateKeyFileFails",
                 .dirs = {"static/keystore/api.private.key"},
                 .message = "open {t}/proj/static/keystore/api.private.key: is a directory",
                 .keyWritten = false},
        // The new private key was written aside and then removed with it, so there is no file
        // to read it back from; the blocks it was drawn from are still searched for.
        WipeCase{.name = "PublicKeyFileFails",
                 .dirs = {"static/keystore/api.public.key"},
                 .message = "open {t}/proj/static/keystore/api.public.key: is a directory",
                 .keyWritten = false},
        // The second 4 KB read, as in the fault tests: after a whole block has been used.
        WipeCase{.name = "RandomSourceFailsDuringTheSearch",
                 .faults = {"PAIRFORGE_FAULT_FAIL_FROM=1", "PAIRFORGE_FAULT_ERRNO=5"},
                 .message = "getrandom: input/output error",
                 .keyWritten = false}),
    CaseName<WipeCase>);

}  // namespace
}  // namespace e2e
