// The built binary under Valgrind's memcheck: no invalid access, no use of uninitialised memory
// and not one byte left unfreed, on success and on the paths that fail after a key exists.

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/case_name.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

constexpr int kValgrindFound = 99;  // the status memcheck ends with when it found anything

struct MemcheckCase {
  const char* name;
  std::vector<std::string> args;       // after the program path
  std::vector<const char*> dirs = {};  // made before the run, relative to the project
  const char* message;                 // {t} is the case's root
};

void PrintTo(const MemcheckCase& c, std::ostream* os) { *os << c.name; }

class MemcheckTest : public PairforgeTest, public testing::WithParamInterface<MemcheckCase> {};

TEST_P(MemcheckTest, FindsNoErrorAndNoLeak) {
  if (std::string_view(PAIRFORGE_VALGRIND).empty()) {
    GTEST_SKIP() << "valgrind was not found when the build was configured "
                    "(scripts/install-deps test installs it)";
  }
  const MemcheckCase& c = GetParam();
  Invocation invocation = InProject(c.args);
  for (const char* dir : c.dirs) fs::create_directories(Project() / dir);
  std::vector<std::string> argv = {"valgrind",
                                   "--quiet",
                                   "--tool=memcheck",
                                   "--error-exitcode=" + std::to_string(kValgrindFound),
                                   "--leak-check=full",
                                   "--show-leak-kinds=all",
                                   "--errors-for-leak-kinds=all",
                                   "--track-origins=yes",
                                   "--suppressions=" PAIRFORGE_VALGRIND_SUPPRESSIONS};
  argv.insert(argv.end(), invocation.argv.begin(), invocation.argv.end());
  invocation.argv = std::move(argv);
  invocation.executable = PAIRFORGE_VALGRIND;
  invocation.timeout = Stretched(std::chrono::seconds(30), Pace::kMemcheck);
  // Memcheck keeps files of its own in TMPDIR; the run may write only in the case's tree.
  invocation.env.push_back("TMPDIR=" + Root().string());

  // With --quiet, anything memcheck reports lands on stderr beside the log line.
  ExpectLoggedOnly(RunChild(invocation), Expand(c.message, Root()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MemcheckTest,
    testing::Values(
        MemcheckCase{.name = "Success",
                     .args = {"api"},
                     .message = "密钥生成成功，请查看 {t}/proj/static/keystore/api.***.key"},
        MemcheckCase{.name = "PrivateKeyFileFailsAfterGeneration",
                     .args = {"api"},
                     .dirs = {"static/keystore/api.private.key"},
                     .message = "open {t}/proj/static/keystore/api.private.key: is a "
                                "directory"},
        MemcheckCase{.name = "PublicKeyFileFailsAfterThePrivateKey",
                     .args = {"api"},
                     .dirs = {"static/keystore/api.public.key"},
                     .message = "open {t}/proj/static/keystore/api.public.key: is a "
                                "directory"},
        MemcheckCase{.name = "Usage", .args = {}, .message = "需要一个参数"}),
    CaseName<MemcheckCase>);

}  // namespace
}  // namespace e2e
