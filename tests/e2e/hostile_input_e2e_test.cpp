// Odd and hostile input, one table: key names no one should type, GOPATH and GOMOD values with
// quotes, empty entries and 64 KiB of text, a program reached through symlinks, go.mod files
// that are not what they seem. Each row names the log line and every entry the run adds to the
// case's tree; nothing else there may change.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/key_checks.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

struct Link {
  const char* at;      // relative to the case's root {t}
  const char* target;  // {t} expands
};

struct HostileCase {
  const char* name = "";
  std::string keyName = "api";
  std::vector<std::string> env = {};  // {t} expands
  std::vector<const char*> files = {"proj/go.mod"};
  std::vector<const char*> unreadable = {};  // files made mode 0000 before the run
  std::vector<Link> links = {};
  const char* program = "proj/bin/pairforge";  // where the copy of the binary goes
  const char* executable = nullptr;            // what is executed, when not the program itself
  const char* argv0 = "{t}/proj/bin/pairforge";
  std::string shown = "{t}/proj";  // the project path in the success message
  std::string error = "";          // the logged failure instead; {t} expands
  // What the run adds below {t}, leaves only: every parent directory counts as added too,
  // unless it was there before. Files named *.private.key come with their *.public.key.
  std::vector<std::string> added = {};
  bool fallsBack = false;  // the answer is the last resort, which a go.mod above {t} would change
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

const std::string kStore = "proj/static/keystore/";

class HostileInputTest : public PairforgeTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInputTest, DoesWhatTheRowSaysAndTouchesNothingElse) {
  const HostileCase& c = GetParam();
  if (c.fallsBack && GoModAbove(Root())) GTEST_SKIP() << "a go.mod above " << Root();
  for (const char* file : c.files) WriteFile(Root() / file, "");
  for (const char* file : c.unreadable) {
    fs::permissions(Root() / file, fs::perms::none, fs::perm_options::replace);
  }
  const fs::path program = Install(c.program);
  for (const Link& link : c.links) {
    fs::create_directories((Root() / link.at).parent_path());
    fs::create_symlink(Expand(link.target, Root()), Root() / link.at);
  }
  const fs::path executable = c.executable ? Root() / c.executable : program;
  Invocation invocation = MakeInvocation(Root(), executable, {Expand(c.argv0, Root()), c.keyName});
  for (const std::string& var : c.env) invocation.env.push_back(Expand(var, Root()));
  std::set<std::string> expected = ListTree(Root());
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const std::string& added : c.added) {
    const std::string entry = Expand(added, Root());
    for (std::size_t slash = entry.find('/'); slash != std::string::npos;
         slash = entry.find('/', slash + 1)) {
      expected.insert(entry.substr(0, slash + 1));
    }
    expected.insert(entry);
    if (entry.ends_with(".private.key")) {
      const std::string stem = entry.substr(0, entry.size() - std::strlen(".private.key"));
      expected.insert(stem + ".public.key");
      pairs.emplace_back(Root() / entry, Root() / (stem + ".public.key"));
    }
  }

  const Outcome outcome = RunChild(invocation);

  ExpectLoggedOnly(outcome, c.error.empty() ? SuccessMessage(Expand(c.shown, Root()), c.keyName)
                                            : Expand(c.error, Root()));
  EXPECT_EQ(ListTree(Root()), expected);
  for (const auto& [privateFile, publicFile] : pairs) {
    EXPECT_TRUE(IsCompletePair(privateFile, publicFile));
  }
}

const std::string kLongest(255 - std::strlen(".private.key"), 'k');

INSTANTIATE_TEST_SUITE_P(
    KeyName, HostileInputTest,
    testing::Values(
        HostileCase{
            .name = "LeadingDash", .keyName = "-api", .added = {kStore + "-api.private.key"}},
        HostileCase{
            .name = "Spaces", .keyName = " my key ", .added = {kStore + " my key .private.key"}},
        // The name goes into the message unchanged, line feed and all.
        HostileCase{.name = "LineFeed", .keyName = "a\nb", .added = {kStore + "a\nb.private.key"}},
        HostileCase{.name = "ControlCharacters",
                    .keyName = "\x01\x07\x1b[31m\x7f",
                    .added = {kStore + "\x01\x07\x1b[31m\x7f.private.key"}},
        HostileCase{.name = "InvalidUtf8",
                    .keyName = "\xff\xfe\xc3(",
                    .added = {kStore + "\xff\xfe\xc3(.private.key"}},
        HostileCase{.name = "DotDotAlone", .keyName = "..", .added = {kStore + "...private.key"}},
        // A name is used as it is: ".." climbs out of the key store into static/.
        HostileCase{.name = "DotDotClimbsOutOfTheKeyStore",
                    .keyName = "../api",
                    .added = {kStore, "proj/static/api.private.key"}},
        HostileCase{.name = "LeadingSlashStaysInTheKeyStore",
                    .keyName = "/api",
                    .added = {kStore + "api.private.key"}},
        HostileCase{.name = "TrailingSlashNamesAMissingDirectory",
                    .keyName = "api/",
                    .error = "open {t}/" + kStore + "api/.private.key: no such file or directory",
                    .added = {kStore}},
        HostileCase{.name = "LongestNameThatFits",
                    .keyName = kLongest,
                    .added = {kStore + kLongest + ".private.key"}},
        HostileCase{.name = "Name255Bytes",
                    .keyName = std::string(255, 'n'),
                    .error = "open {t}/" + kStore + std::string(255, 'n') +
                             ".private.key: file name too long",
                    .added = {kStore}},
        HostileCase{.name = "Name4096Bytes",
                    .keyName = std::string(4096, 'n'),
                    .error = "open {t}/" + kStore + std::string(4096, 'n') +
                             ".private.key: file name too long",
                    .added = {kStore}}),
    CaseName<HostileCase>);

INSTANTIATE_TEST_SUITE_P(
    Environment, HostileInputTest,
    testing::Values(
        // Quotes are ordinary characters in a POSIX list: the entry never matches.
        HostileCase{.name = "GopathInQuotes",
                    .env = {"GOPATH=\"{t}/proj\""},
                    .shown = "{t}/proj",
                    .added = {kStore + "api.private.key"}},
        HostileCase{.name = "GopathWithTrailingSeparators",
                    .env = {"GOPATH={t}/gp::"},
                    .files = {},
                    .program = "gp/bin/pairforge",
                    .argv0 = "{t}/gp/bin/pairforge",
                    .shown = "{t}/gp",
                    .added = {"gp/static/keystore/api.private.key"}},
        HostileCase{.name = "GopathWithDoubledTrailingSlash",
                    .env = {"GOPATH={t}/proj//"},
                    .shown = "{t}/proj",
                    .added = {kStore + "api.private.key"}},
        HostileCase{.name = "Gopath64KiBBeforeTheMatch",
                    .env = {"GOPATH=" + Repeat("/nowhere/at/all:", 4096) + "{t}/gp"},
                    .files = {},
                    .program = "gp/bin/pairforge",
                    .argv0 = "{t}/gp/bin/pairforge",
                    .shown = "{t}/gp",
                    .added = {"gp/static/keystore/api.private.key"}},
        HostileCase{.name = "Gomod64KiBFileName",
                    .env = {"GOMOD={t}/mod/" + std::string(65536, 'm')},
                    .shown = "{t}/mod",
                    .added = {"mod/static/keystore/api.private.key"}},
        // Not a list, so nothing strips the quotes: the directory part is relative and is
        // taken against the working directory, {t}.
        HostileCase{.name = "GomodInQuotes",
                    .env = {"GOMOD=\"{t}/mod/go.mod\""},
                    .shown = "{t}/\"{t}/mod",
                    .added = {"\"{t}/mod/static/keystore/api.private.key"}}),
    CaseName<HostileCase>);

INSTANTIATE_TEST_SUITE_P(
    ProgramAndModuleFile, HostileInputTest,
    testing::Values(
        // The program path counts as invoked, not where the link leads.
        HostileCase{.name = "ProgramThroughASymlink",
                    .links = {{"elsewhere/pairforge", "{t}/proj/bin/pairforge"}},
                    .executable = "elsewhere/pairforge",
                    .argv0 = "{t}/elsewhere/pairforge",
                    .shown = "{t}/elsewhere",
                    .added = {"elsewhere/static/keystore/api.private.key"},
                    .fallsBack = true},
        // The key store is made through the link, so it lands in the linked directory.
        HostileCase{.name = "ProgramInASymlinkedDirectory",
                    .files = {},
                    .links = {{"linked", "{t}/proj/bin"}},
                    .executable = "linked/pairforge",
                    .argv0 = "{t}/linked/pairforge",
                    .shown = "{t}/linked",
                    .added = {"proj/bin/static/keystore/api.private.key"},
                    .fallsBack = true},
        HostileCase{.name = "GoModDanglingSymlinkIsNotThere",
                    .links = {{"proj/bin/go.mod", "{t}/nowhere"}},
                    .shown = "{t}/proj",
                    .added = {kStore + "api.private.key"}},
        HostileCase{.name = "GoModUnreadableStillCounts",
                    .files = {"proj/go.mod", "proj/bin/go.mod"},
                    .unreadable = {"proj/bin/go.mod"},
                    .shown = "{t}/proj/bin",
                    .added = {"proj/bin/static/keystore/api.private.key"}}),
    CaseName<HostileCase>);

// --- Paths tens of thousands of elements deep ---------------------------------------------------

// A project path far longer than the system takes (PATH_MAX): the directories are made
// outermost first until one is too long, the line names that one with the system's error, and
// what was made before it stays.
struct DeepCase {
  const char* name;
  bool fromGomod;     // the depth is in GOMOD; otherwise in the program path (argv[0] alone)
  std::size_t depth;  // elements below {t}/deep
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

// The names in `dir`.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class DeepPathTest : public PairforgeTest, public testing::WithParamInterface<DeepCase> {};

TEST_P(DeepPathTest, LogsTheSystemsErrorForTheFirstDirectoryTooLong) {
  const DeepCase& c = GetParam();
  // The program path case walks up to the root looking for go.mod.
  if (!c.fromGomod && GoModAbove(Root())) GTEST_SKIP() << "a go.mod above " << Root();
  const fs::path program = Install("bin/pairforge");
  const std::string project = Root().string() + "/deep" + Repeat("/d", c.depth);
  Invocation invocation = MakeInvocation(
      Root(), program, {c.fromGomod ? program.string() : project + "/pairforge", "api"});
  if (c.fromGomod) invocation.env.push_back("GOMOD=" + project + "/go.mod");
  // Every directory on the way whose path the system still takes is made.
  const std::string keyStore = project + "/static/keystore";
  std::vector<fs::path> made;
  std::string tooLong;
  for (std::size_t slash = keyStore.find('/', Root().string().size() + 1); tooLong.empty();
       slash = keyStore.find('/', slash + 1)) {
    const std::string dir = keyStore.substr(0, slash);
    if (dir.size() >= PATH_MAX) {
      tooLong = dir;
    } else {
      made.emplace_back(dir);
    }
  }

  ExpectLoggedOnly(RunChild(invocation), "mkdir " + tooLong + ": file name too long");
  // Each directory made holds the next alone, the last nothing (a listing of the whole tree by
  // path would take minutes at this depth).
  EXPECT_EQ(Names(Root()), (std::set<std::string>{"bin", "deep"}));
  for (std::size_t i = 0; i < made.size(); ++i) {
    const std::set<std::string> want =
        i + 1 < made.size() ? std::set{made[i + 1].filename().string()} : std::set<std::string>{};
    ASSERT_EQ(Names(made[i]), want) << made[i].string().size() << " bytes deep";
  }
}

INSTANTIATE_TEST_SUITE_P(OutOfStackOnceByRecursion, DeepPathTest,
                         testing::Values(DeepCase{"GomodFiftyThousandDeep", true, 50'000},
                                         DeepCase{"ProgramPathTwentyThousandDeep", false, 20'000}),
                         CaseName<DeepCase>);

}  // namespace
}  // namespace e2e
