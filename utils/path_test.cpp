/*
 * Checks how the project path is worked out and how directories are made. The resolution tests
 * describe a process and its file system in a FakeSources, then pass it, with a string for the
 * held answer, through a local two-argument ProjectPath that hands the resolver the fake's own
 * rules. That lets Windows and POSIX rules both run on any host, and the fake's counters show how
 * much the resolver asked. The CreatePath tests work instead on the real file system, inside a
 * temporary directory that belongs to the fixture.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "platform/path/rules.h"
#include "platform/path/text.h"
#include "tests/support/scoped_temp_dir.h"
#include "utils/path_internal.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/error_text.h"
#endif

namespace utils {
namespace {

namespace stdfs = std::filesystem;
using platform::path::PathRules;
using testing_support::ScopedTempDir;

// A process and file system made of data, counting what resolution asks of them.
class FakeSources final : public ProjectSources {
 public:
  // Not owned, so the table must outlive the fake. Exists cleans and folds by the same table,
  // which keeps the lookup in step with the rules the resolver runs under.
  const PathRules* rules = &platform::path::kPosixRules;  // what the resolution runs under
  std::string programPath;
  std::string cwd = "/work";  // empty: the working directory can't be read
  std::map<std::string, std::string> env;
  // An entry in any other spelling is not found: under the Windows rules a file has to be listed
  // as e:\src\go.mod, not E:\Src\go.mod.
  std::set<std::string> files;  // cleaned (and, where names ignore case, folded) paths that exist
  // Mutable because the overridden methods are const. A call to Exists raises both counters; the
  // other three methods raise this one alone.
  mutable int calls = 0;
  mutable int statusQueries = 0;

  std::string ProgramPath() const override {
    ++calls;
    return programPath;
  }
  std::string Getenv(std::string_view name) const override {
    ++calls;
    auto it = env.find(std::string(name));
    // An unset variable and one set to nothing both come back as empty text, so the resolver
    // cannot tell them apart through this fake.
    return it == env.end() ? std::string() : it->second;
  }
  platform::Result<std::string> Getwd() const override {
    ++calls;
    // The tests here look at the empty path that results from this failure, not at its wording.
    if (cwd.empty()) return platform::Fail("no such file or directory");
    return cwd;
  }
  bool Exists(std::string_view path) const override {
    ++calls;
    ++statusQueries;
    // Cleans first, then folds, and looks up the result, so the resolver may ask in any spelling
    // that comes down to the listed one.
    return files.contains(rules->foldCase(rules->clean(path)));
  }
};

// The resolution under the fake's rules, on the fake's facts.
std::string ProjectPath(std::string& held, const FakeSources& sources) {
  return utils::ProjectPath(held, *sources.rules, sources);
}

// The Windows row with a lower-caser that, like the system's, knows letters beyond ASCII.
std::string FoldSomeLetters(std::string_view text) {
  namespace windows = platform::pathtext::windows;
  // Ä is the one letter beyond ASCII that is mapped; the rest go through AsciiLower. C:\ÄRGER thus
  // becomes c:\ärger. A new row with another such capital needs it added here, or it will fail on
  // the pure rules.
  return windows::Lower(text, [](char32_t c) { return c == U'Ä' ? U'ä' : windows::AsciiLower(c); });
}

// Copies the Windows table and replaces its case folding alone, leaving the shared table
// untouched. The copy is a function static, so the pointers that WindowsRows hands out stay valid
// for the whole run.
const PathRules& WindowsRulesWithSomeLetters() {
  static const PathRules rules = [] {
    PathRules row = platform::path::kWindowsRules;
    row.foldCase = FoldSomeLetters;
    return row;
  }();
  return rules;
}

struct RulesUnderTest {
  // Added to the failure message, since the same case may run under two tables.
  const char* label;
  const PathRules* rules;
};

// Every host runs the Windows table on the pure row; a Windows host runs it on its own row too,
// which lower-cases through the system.
std::vector<RulesUnderTest> WindowsRows() {
  std::vector<RulesUnderTest> rows = {{"pure windows rules", &WindowsRulesWithSomeLetters()}};
  const PathRules& host = platform::path::HostRules();
  if (std::string_view(host.name) == "windows") rows.push_back({"the host's rules", &host});
  return rows;
}

// One row of the Windows table. A null gopath or gomod keeps that variable out of the fake's
// environment. The working directory is no column here: the loop sets C:\Work for all rows.
struct WindowsResolveCase {
  const char* name;
  const char* program;
  const char* gopath;  // nullptr: unset
  const char* gomod;
  std::set<std::string> files;  // cleaned and lower-cased
  const char* want;
};

// The spelling of the answer tells which rule gave it: a GOPATH entry comes back lower-cased,
// GOMOD keeps its case, the module file walk gives lower case with backslashes, and the fallback
// gives lower case with forward slashes. For example, c:\devtools\bin begins with the text c:\dev,
// so that entry wins although it is a different folder. The entry C:/Src folds to c:/src, which is
// no prefix of c:\src\bin, so the answer falls through to c:/src/bin.
TEST(ProjectPath, WindowsRulesInOrderOfPrecedence) {
  const WindowsResolveCase cases[] = {
      {"GOPATH second of two entries",
       "E:\\Src\\bin\\tool.exe",
       "C:\\Dev;E:\\Src",
       nullptr,
       {},
       "e:\\src"},
      {"GOPATH text prefix", "C:\\Devtools\\bin\\tool.exe", "C:\\Dev", nullptr, {}, "c:\\dev"},
      {"GOPATH quoted entry",
       "E:\\My;Src\\bin\\tool.exe",
       "C:\\Dev;\"E:\\My;Src\"",
       nullptr,
       {},
       "e:\\my;src"},
      {"GOPATH forward slashes never match",
       "C:\\Src\\bin\\tool.exe",
       "C:/Src",
       nullptr,
       {},
       "c:/src/bin"},
      {"GOPATH trailing separator kept",
       "C:\\Dev\\bin\\tool.exe",
       "c:\\dev\\",
       nullptr,
       {},
       "c:\\dev\\"},
      {"GOPATH non-ASCII letters lower-cased",
       "C:\\ÄRGER\\bin\\tool.exe",
       "C:\\ÄRGER",
       nullptr,
       {},
       "c:\\ärger"},
      {"GOPATH empty last entry is skipped", "D:\\x\\tool.exe", "C:\\Dev;", nullptr, {}, "d:/x"},
      {"GOMOD keeps its case",
       "C:\\Prog\\tool.exe",
       nullptr,
       "E:\\Src\\Proj\\go.mod",
       {},
       "E:\\Src\\Proj"},
      {"GOMOD trailing backslash",
       "C:\\Prog\\tool.exe",
       nullptr,
       "E:\\Src\\Proj\\",
       {},
       "E:\\Src\\Proj"},
      {"GOMOD forward slashes turned",
       "C:\\Prog\\tool.exe",
       nullptr,
       "E:/Src/Proj/go.mod",
       {},
       "E:\\Src\\Proj"},
      // A drive spelled in the device namespace is that drive, and keeps the spelling.
      {"GOMOD on a drive of the device namespace",
       "C:\\Prog\\tool.exe",
       nullptr,
       "\\\\.\\Z:\\Src\\Proj\\go.mod",
       {},
       "\\\\.\\Z:\\Src\\Proj"},
      // A device of it is a volume of its own, never a folder of the working directory's drive:
      // creating the key store there is refused.
      {"GOMOD on a device of the device namespace",
       "C:\\Prog\\tool.exe",
       nullptr,
       "\\\\.\\pipe\\Proj\\go.mod",
       {},
       "\\\\.\\pipe\\Proj"},
      {"module file walk",
       "E:\\Src\\Proj\\Bin\\Tools\\tool.exe",
       nullptr,
       nullptr,
       {"e:\\src\\proj\\go.mod"},
       "e:\\src\\proj"},
      {"module file at a drive root",
       "E:\\Src\\tool.exe",
       nullptr,
       nullptr,
       {"e:\\go.mod"},
       "e:\\"},
      {"module file on a share",
       "\\\\Srv\\Share\\Proj\\bin\\tool.exe",
       nullptr,
       nullptr,
       {"\\\\srv\\share\\proj\\go.mod"},
       "\\\\srv\\share\\proj"},
      {"fallback with forward slashes",
       "C:\\Users\\Me\\Desktop\\tool.exe",
       nullptr,
       nullptr,
       {},
       "c:/users/me/desktop"},
      {"fallback on a share", "\\\\Srv\\Share\\tool.exe", nullptr, nullptr, {}, "//srv/share/"},
      {"bare name is the working directory", "tool.exe", nullptr, nullptr, {}, "c:/work"},
      {"relative with forward slashes", "bin/tool.exe", nullptr, nullptr, {}, "c:/work/bin"},
  };
  for (const RulesUnderTest& row : WindowsRows()) {
    for (const auto& c : cases) {
      FakeSources sources;
      sources.rules = row.rules;
      sources.programPath = c.program;
      sources.cwd = "C:\\Work";
      if (c.gopath != nullptr) sources.env["GOPATH"] = c.gopath;
      if (c.gomod != nullptr) sources.env["GOMOD"] = c.gomod;
      sources.files = c.files;
      // Fresh for each case, because a non-empty held answer would be returned without looking at
      // the new facts.
      std::string held;
      EXPECT_EQ(ProjectPath(held, sources), c.want) << c.name << ", " << row.label;
    }
  }
}

// One row of the POSIX table. Here the working directory varies by row, and an empty one makes
// Getwd fail. The files are listed as cleaned paths with their case kept.
struct PosixResolveCase {
  const char* name;
  const char* program;
  const char* cwd;
  const char* gopath;  // nullptr: unset
  const char* gomod;
  std::set<std::string> files;
  const char* want;
};

// Rows worth tracing: ":/other::" splits into empty entries around /other, and since empty text is
// a prefix of any path, those have to be skipped for the walk to reach /w/proj.
// "./../proj/./bin/pairforge" taken against /c/proj cleans to a program directory of /c/proj/bin.
// In the last row the program path is absolute and a go.mod stands above it, yet the relative
// GOMOD cannot be made absolute, so the answer is empty rather than the result of a later rule.
TEST(ProjectPath, PosixRulesInOrderOfPrecedence) {
  const PosixResolveCase cases[] = {
      {"module file two levels up",
       "/w/proj/bin/tools/pairforge",
       "/c",
       nullptr,
       nullptr,
       {"/w/proj/go.mod"},
       "/w/proj"},
      {"module file beside the program",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       nullptr,
       {"/w/proj/bin/go.mod", "/w/go.mod"},
       "/w/proj/bin"},
      {"nearest module file wins",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       nullptr,
       {"/w/go.mod", "/w/proj/go.mod"},
       "/w/proj"},
      {"module file at the root",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       nullptr,
       {"/go.mod"},
       "/"},
      {"fallback to the program's directory",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       nullptr,
       {},
       "/w/proj/bin"},
      {"fallback keeps case and backslashes",
       "/W/Pro\\j/bin/pairforge",
       "/c",
       nullptr,
       nullptr,
       {},
       "/W/Pro\\j/bin"},
      {"GOPATH second of two entries",
       "/src/proj/bin/pairforge",
       "/c",
       "/dev:/src",
       nullptr,
       {},
       "/src"},
      {"GOPATH first matching entry wins",
       "/src/proj/bin/pairforge",
       "/c",
       "/src/proj:/src",
       nullptr,
       {},
       "/src/proj"},
      {"GOPATH text prefix need not end at a separator",
       "/w/devtools/bin/pairforge",
       "/c",
       "/w/dev",
       nullptr,
       {},
       "/w/dev"},
      {"GOPATH trailing separator kept", "/w/proj/bin/pairforge", "/c", "/w/", nullptr, {}, "/w/"},
      {"GOPATH compared case-sensitively",
       "/w/proj/bin/pairforge",
       "/c",
       "/W",
       nullptr,
       {},
       "/w/proj/bin"},
      {"GOPATH entry is not cleaned",
       "/w/proj/bin/pairforge",
       "/c",
       "/w/./proj",
       nullptr,
       {},
       "/w/proj/bin"},
      {"GOPATH empty entries never match",
       "/w/proj/bin/pairforge",
       "/c",
       ":/other::",
       nullptr,
       {"/w/proj/go.mod"},
       "/w/proj"},
      {"GOPATH beats GOMOD and the module file",
       "/w/proj/bin/pairforge",
       "/c",
       "/w",
       "/m/go.mod",
       {"/w/proj/go.mod"},
       "/w"},
      {"GOMOD gives its directory",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       "/m/x/go.mod",
       {},
       "/m/x"},
      {"GOMOD trailing separator gives itself",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       "/m/x/",
       {},
       "/m/x"},
      {"GOMOD relative to the working directory",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       "sub/go.mod",
       {},
       "/c/sub"},
      {"GOMOD beats the module file",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       "/m/go.mod",
       {"/w/proj/go.mod"},
       "/m"},
      {"GOMOD keeps its case",
       "/w/proj/bin/pairforge",
       "/c",
       nullptr,
       "/M/Src/go.mod",
       {},
       "/M/Src"},
      {"GOPATH set but no match falls through to GOMOD",
       "/w/proj/bin/pairforge",
       "/c",
       "/elsewhere",
       "/m/go.mod",
       {},
       "/m"},
      {"bare program name is the working directory",
       "pairforge",
       "/c/proj",
       nullptr,
       nullptr,
       {"/c/proj/go.mod"},
       "/c/proj"},
      {"relative program path", "bin/pairforge", "/c/proj", nullptr, nullptr, {}, "/c/proj/bin"},
      {"dotted program path",
       "./../proj/./bin/pairforge",
       "/c/proj",
       nullptr,
       nullptr,
       {},
       "/c/proj/bin"},
      {"no program path at all", "", "/c/proj", nullptr, nullptr, {}, "/c/proj"},
      {"working directory unreadable", "bin/pairforge", "", nullptr, nullptr, {}, ""},
      {"unreadable working directory spoils GOMOD",
       "/w/proj/bin/pairforge",
       "",
       nullptr,
       "go.mod",
       {"/w/proj/go.mod"},
       ""},
  };
  for (const auto& c : cases) {
    // The fake's default rules are the POSIX ones, so none are set here.
    FakeSources sources;
    sources.programPath = c.program;
    sources.cwd = c.cwd;
    if (c.gopath != nullptr) sources.env["GOPATH"] = c.gopath;
    if (c.gomod != nullptr) sources.env["GOMOD"] = c.gomod;
    sources.files = c.files;
    std::string held;
    EXPECT_EQ(ProjectPath(held, sources), c.want) << c.name;
    // The held text must match the returned one, also in the rows where both are empty.
    EXPECT_EQ(held, c.want) << c.name;
  }
}

// Rules 1 and 2 work on text alone, so neither may touch the file system. GOMOD stays set in the
// second half, which therefore also shows GOPATH taking precedence over it.
TEST(ProjectPath, GomodAndGopathNeedNoStatusQuery) {
  FakeSources sources;
  sources.programPath = "/w/proj/bin/pairforge";
  sources.env["GOMOD"] = "/m/go.mod";
  std::string held;
  EXPECT_EQ(ProjectPath(held, sources), "/m");
  EXPECT_EQ(sources.statusQueries, 0);
  sources.env["GOPATH"] = "/w";
  // Without this the second call would give back the held /m and never read GOPATH.
  held.clear();
  EXPECT_EQ(ProjectPath(held, sources), "/w");
  EXPECT_EQ(sources.statusQueries, 0);
}

// No go.mod exists, so the walk climbs from the program's directory to the root before it falls
// back. The count is compared exactly: a repeated query fails the test, and so does a skipped
// level.
TEST(ProjectPath, AtMostOneStatusQueryPerLevel) {
  FakeSources sources;
  sources.programPath = "/a/b/c/d/pairforge";  // /a/b/c/d, /a/b/c, /a/b, /a, /
  std::string held;
  EXPECT_EQ(ProjectPath(held, sources), "/a/b/c/d");
  EXPECT_EQ(sources.statusQueries, 5);
}

TEST(ProjectPath, FirstNonEmptyAnswerIsHeld) {
  FakeSources sources;
  sources.programPath = "/w/proj/bin/pairforge";
  sources.files = {"/w/proj/go.mod"};
  std::string held;
  ASSERT_EQ(ProjectPath(held, sources), "/w/proj");

  // Each fact is changed so that a fresh resolution would show: it would now answer /w, from
  // GOPATH.
  sources.cwd = "/elsewhere";
  sources.env["GOPATH"] = "/w";
  sources.env["GOMOD"] = "/m/go.mod";
  sources.files.clear();
  // Drops the calls made by the first resolution, so that the zero below speaks for the two held
  // answers alone.
  sources.calls = 0;
  EXPECT_EQ(ProjectPath(held, sources), "/w/proj");
  EXPECT_EQ(ProjectPath(held, sources), "/w/proj");
  EXPECT_EQ(sources.calls, 0) << "a held answer consults nothing";
}

// An empty held string means that nothing has been worked out yet, so a failure is not remembered.
// Once the working directory can be read, the same relative program path gives /c/bin, and that is
// held.
TEST(ProjectPath, EmptyAnswerIsWorkedOutAgain) {
  FakeSources sources;
  sources.programPath = "bin/pairforge";
  sources.cwd = "";
  std::string held;
  ASSERT_EQ(ProjectPath(held, sources), "");
  EXPECT_EQ(held, "");
  EXPECT_EQ(ProjectPath(held, sources), "") << "the same empty text again";

  sources.cwd = "/c";
  EXPECT_EQ(ProjectPath(held, sources), "/c/bin");
  EXPECT_EQ(held, "/c/bin");
}

// The error text of a directory that can't be made because a file stands in its way: the real
// host's, for the tests below that create directories.
#if defined(_WIN32)
std::string FileInTheWayText() { return platform::windows::SystemText(ERROR_PATH_NOT_FOUND); }
#else
// Compared exactly, letter case included, as the end of CreatePath's message.
std::string FileInTheWayText() { return "not a directory"; }
#endif

// GoogleTest builds a new fixture object for each test, so each gets a ScopedTempDir of its own.
class CreatePathTest : public ::testing::Test {
 protected:
  ScopedTempDir tmp;
};

TEST_F(CreatePathTest, MakesMissingParents) {
  const stdfs::path dir = tmp.path() / "proj" / "static" / "keystore";
  // The trailing separator is part of the check: it must not count as one more name to create.
  ASSERT_TRUE(CreatePath(dir.string() + "/"));
  EXPECT_TRUE(stdfs::is_directory(dir));
}

TEST_F(CreatePathTest, ExistingDirectoryIsLeftAsItIs) {
  const stdfs::path dir = tmp.path() / "keep";
  stdfs::create_directory(dir);
  std::ofstream(dir / "inside") << "x";
  // Read after the file inside is made, because adding an entry changes the directory's own time.
  // An equal time afterwards shows that CreatePath added and removed nothing there.
  const auto before = stdfs::last_write_time(dir);
  ASSERT_TRUE(CreatePath(dir.string()));
  EXPECT_EQ(stdfs::last_write_time(dir), before);
  EXPECT_TRUE(stdfs::exists(dir / "inside"));
}

// The path is cleaned as text before anything is made: a/./b//../c/// comes down to a/c, so b is
// never created on the way, as it would be if the names were followed one by one.
TEST_F(CreatePathTest, MessySeparatorsNameTheCleanDirectory) {
  ASSERT_TRUE(CreatePath(tmp.str() + "//a/./b//../c///"));
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "a" / "c"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "a" / "b"));
}

TEST_F(CreatePathTest, FileInTheWayIsNamedAndNothingIsCreated) {
  const stdfs::path file = tmp.path() / "static";
  std::ofstream(file) << "not a directory";
  // The obstacle is the last name of the path, then its parent, then its grandparent. In all three
  // the message has to name the file itself, not the directory that was asked for.
  for (const stdfs::path& request : {file, file / "keystore", file / "keystore" / "deeper"}) {
    auto made = CreatePath(request.string() + "/");
    // An assertion that ends the test, because error() may be read only from a failed result.
    ASSERT_FALSE(made) << request;
    EXPECT_EQ(made.error().message, "mkdir " + file.string() + ": " + FileInTheWayText())
        << request;
  }
  EXPECT_TRUE(stdfs::is_regular_file(file));
}

TEST_F(CreatePathTest, RelativePathIsTakenAgainstTheWorkingDirectory) {
  const auto saved = stdfs::current_path();
  stdfs::current_path(tmp.path());
  auto made = CreatePath("rel/dir/");
  // The working directory belongs to the whole process. It is put back before the assertion, since
  // a failing ASSERT_TRUE returns at once and would leave later tests running inside the temporary
  // directory.
  stdfs::current_path(saved);
  ASSERT_TRUE(made);
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "rel" / "dir"));
}

TEST_F(CreatePathTest, IsFileOrDirectoryExist) {
  std::ofstream(tmp.path() / "go.mod") << "module x\n";
  // A directory with a file-like name: the query asks whether something is there, not what kind of
  // thing it is.
  stdfs::create_directory(tmp.path() / "dir.mod");
  EXPECT_TRUE(IsFileOrDirectoryExist((tmp.path() / "go.mod").string()));
  EXPECT_TRUE(IsFileOrDirectoryExist((tmp.path() / "dir.mod").string()));
  EXPECT_FALSE(IsFileOrDirectoryExist((tmp.path() / "absent").string()));
}

}  // namespace
}  // namespace utils
