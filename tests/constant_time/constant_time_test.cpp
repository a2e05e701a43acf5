// Key generation under Valgrind's memcheck. From the random draw to the written text, with every
// drawn byte marked undefined, no branch and no address of ours may depend on a secret but for
// what our code declassifies (signature/declassify.h): the candidates, the primes, the key built
// from them, its digits, DER and PEM text. OpenSSL's exponentiations, with base and exponent
// secret, are held to the same. OpenSSL's own routines that branch on secrets are suppressed by
// name in openssl.supp, each with its reason and the function of ours that calls it; nothing of
// ours is. Division, whose time memcheck does not see, is looked for in the library's object
// code instead. A table of mutants, each one fault put back into one file at build time, shows
// what these tests catch.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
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
// there). With `xml`, memcheck writes its reports to that file, as XML, instead of to standard
// error.
e2e::Outcome RunUnderMemcheck(const std::string& program, std::vector<std::string> args,
                              const testing_support::ScopedTempDir& tmp,
                              const std::optional<std::filesystem::path>& xml = std::nullopt) {
  e2e::Invocation invocation;
  invocation.executable = PAIRFORGE_VALGRIND;
  invocation.argv = {"valgrind", "--quiet", "--tool=memcheck",
                     "--error-exitcode=" + std::to_string(kMemcheckFound), "--track-origins=yes",
                     // Deep enough for every suppression to see the OpenSSL call it names.
                     "--num-callers=50", std::string("--suppressions=") + PAIRFORGE_SUPPRESSIONS};
  if (xml) {
    invocation.argv.push_back("--xml=yes");
    invocation.argv.push_back("--xml-file=" + xml->string());
  }
  invocation.argv.push_back(program);
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = {"TMPDIR=" + tmp.str()};
  invocation.cwd = tmp.str();
  invocation.writableRoot = tmp.str();
  // A 2048-bit key under memcheck takes some ten seconds; this only guards against a hang.
  invocation.timeout = e2e::Stretched(std::chrono::seconds(90), e2e::Pace::kMemcheck);
  return e2e::RunChild(invocation);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between the first `open` in `text` and the `close` after it; empty when there is
// none.
std::string_view Between(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

// One report in memcheck's XML: its kind (UninitCondition for a branch or conditional move,
// UninitValue for an address) and the object file of the frame it was made in, which stays the
// same whether or not the compiler took in the functions around it.
struct Report {
  std::string kind;
  std::string object;
};

std::vector<Report> Reports(std::string_view xml) {
  std::vector<Report> reports;
  for (std::size_t at = xml.find("<error>"); at != std::string_view::npos;
       at = xml.find("<error>", at + 1)) {
    const std::string_view error = Between(xml.substr(at), "<error>", "</error>");
    reports.push_back(
        {std::string(Between(error, "<kind>", "</kind>")),
         std::string(Between(Between(error, "<stack>", "</stack>"), "<obj>", "</obj>"))});
  }
  return reports;
}

// The division instructions in an object file, as objdump shows them (x86-64's integer and
// floating-point ones, AArch64's udiv and sdiv, and the compiler's calls for 128-bit division),
// one line each; empty when there are none. Fails the test when objdump does not run.
std::vector<std::string> Divisions(const std::string& object) {
  e2e::Invocation invocation;
  invocation.executable = PAIRFORGE_OBJDUMP;
  invocation.argv = {"objdump", "-d", "--no-show-raw-insn", object};
  const e2e::Outcome outcome = e2e::RunChild(invocation);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  // "  1f:\tdiv    %rcx", or a call whose target is named "<__udivti3>".
  static const std::regex kDivision(
      R"(^\s*[0-9a-f]+:\s+(v?(i?div[bwlq]?|div[sp][sd])\s|[us]div\s|.*<__(u?(div|mod)|udivmod)[td]i[34]))");
  std::vector<std::string> found;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, kDivision)) found.push_back(line);
  }
  return found;
}

// The lines of a file written at build time.
std::vector<std::string> Lines(const char* path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class ObjectCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(PAIRFORGE_OBJDUMP).empty()) {
      GTEST_SKIP() << "CMake found no objdump for this toolchain (binutils has it)";
    }
  }
};

// A division instruction takes a time that depends on its operands on many CPUs, and memcheck
// does not look at its operands: the library that holds the secrets has none at all, its trial
// division and its reductions multiply instead.
TEST_F(ObjectCodeTest, TheSignatureLibraryHasNoDivisionInstruction) {
  const std::vector<std::string> objects = Lines(PAIRFORGE_SIGNATURE_OBJECTS);
  ASSERT_GE(objects.size(), 8u) << "the library's objects are listed in "
                                << PAIRFORGE_SIGNATURE_OBJECTS;
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    const std::vector<std::string> found = Divisions(object);
    EXPECT_TRUE(found.empty()) << found.size() << " division(s), the first: " << found.front();
  }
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

// A mutant of tests/constant_time/Mutants.cmake, and what must show it: a report of memcheck's of
// one kind, made first in one object (our code, OpenSSL's, or memcheck's stand-in for a C
// library function), or a division in the mutant's object code. Objects, not function names:
// at -O3 the compiler takes in most of our functions, and a build without debug information
// names none of those it takes in.
enum class Shows { kBranch, kAddress, kDivision };
enum class In { kOurCode, kLibcrypto, kLibc, kObjectCode };

struct Mutant {
  const char* name;
  std::vector<std::string> args;  // the probe's arguments
  bool needsConstantTimeBackEnd;  // watched from the draw, or OpenSSL's exponentiation probe
  Shows shows;
  In in;
};

const Mutant kMutants[] = {
    {"encoder_branch", {"export"}, false, Shows::kBranch, In::kOurCode},
    {"encoder_early_exit", {"export"}, false, Shows::kBranch, In::kOurCode},
    {"encoder_lookup", {"export"}, false, Shows::kAddress, In::kOurCode},
    {"encoder_memcmp", {"export"}, false, Shows::kBranch, In::kLibc},
    {"encoder_strnlen", {"export"}, false, Shows::kBranch, In::kLibc},
    {"export_early_exit", {"key"}, true, Shows::kBranch, In::kOurCode},
    {"s_count_early_exit", {"draw"}, true, Shows::kBranch, In::kOurCode},
    {"base_rejection", {"draw"}, true, Shows::kBranch, In::kOurCode},
    {"base_modulo", {"draw"}, true, Shows::kBranch, In::kLibcrypto},
    {"squaring_by_division", {"draw"}, true, Shows::kBranch, In::kLibcrypto},
    {"exponentiation_variable_time", {}, true, Shows::kBranch, In::kLibcrypto},
    {"constant_time_flag_lost", {}, true, Shows::kBranch, In::kLibcrypto},
    {"trial_divide_remainder", {}, false, Shows::kDivision, In::kObjectCode},
};

// Whether memcheck made `report` in the object the row names: the mutant's own program, or the
// library by its file name.
bool InObject(const Report& report, In in, const std::filesystem::path& program) {
  const std::string file = std::filesystem::path(report.object).filename().string();
  switch (in) {
    case In::kOurCode:
      return report.object == program.string();
    case In::kLibcrypto:
      return file.starts_with("libcrypto.so");
    case In::kLibc:  // the compiler may call memcmp by another name, such as bcmp
      return file.starts_with("vgpreload_memcheck");
    case In::kObjectCode:
      return false;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const Report& report) {
  return out << report.kind << " in " << report.object;
}

// The row's name in test listings, rather than its bytes.
void PrintTo(const Mutant& mutant, std::ostream* out) { *out << mutant.name; }

// (Named for memcheck, which catches all rows but the division ones; those need no valgrind.)
class MemcheckCatches : public ConstantTimeTest, public testing::WithParamInterface<Mutant> {
 protected:
  void SetUp() override {
    if (GetParam().shows != Shows::kDivision) ConstantTimeTest::SetUp();
  }
};

TEST_P(MemcheckCatches, TheMutant) {
  const Mutant& mutant = GetParam();
  if (mutant.shows == Shows::kDivision) {
    if (std::string_view(PAIRFORGE_OBJDUMP).empty()) GTEST_SKIP() << "CMake found no objdump";
    const std::string prefix = std::string(mutant.name) + " ";
    const std::vector<std::string> objects = Lines(PAIRFORGE_MUTANT_OBJECTS);
    const auto row = std::find_if(objects.begin(), objects.end(), [&](const std::string& line) {
      return line.starts_with(prefix);
    });
    ASSERT_NE(row, objects.end()) << "no object of the mutant in " << PAIRFORGE_MUTANT_OBJECTS;
    EXPECT_FALSE(Divisions(row->substr(prefix.size())).empty()) << row->substr(prefix.size());
    return;
  }
  if (mutant.needsConstantTimeBackEnd && !kConstantTimeBackEnd) {
    GTEST_SKIP() << kVariableTimeBackEnd;
  }
  const auto program = std::filesystem::path(PAIRFORGE_MUTANT_DIR) / mutant.name;
  const auto xml = std::filesystem::path(tmp_.str()) / "memcheck.xml";
  const e2e::Outcome outcome = RunUnderMemcheck(program.string(), mutant.args, tmp_, xml);
  ASSERT_TRUE(outcome.exited) << outcome;
  EXPECT_EQ(outcome.status, kMemcheckFound) << outcome;
  const std::vector<Report> reports = Reports(ReadFile(xml));
  const char* kind = mutant.shows == Shows::kBranch ? "UninitCondition" : "UninitValue";
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const Report& report) {
    return report.kind == kind && InObject(report, mutant.in, program);
  })) << testing::PrintToString(reports);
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
