/*
 * Checks MakeDirs against file systems held in memory, by the exact calls it makes and the paths
 * it hands over. FakeDisk answers from maps that a test fills beforehand, and logs queries and
 * creations in one list, flushes in another and warnings in a third. The table tests compare the
 * first list and the error, the flush test the other two and the error. DeepDisk keeps only
 * counters and an order flag, for a path too deep to log. The rules are pure text, so POSIX and
 * Windows paths are both tried on whatever host runs the tests.
 */
#include "platform/mkdirall.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace platform::fs {
namespace {

using Kind = DirectoryOps::Kind;

// A file system in a map, which logs every call made to it.
class FakeDisk final : public DirectoryOps {
 public:
  // Keyed by the exact text handed over, with no cleaning: "/p" and "/p/" are two entries, so a
  // test must list a directory in the spelling that will be queried.
  std::map<std::string, Kind> entries;
  std::set<std::string> lostRaces;                // Mkdir fails, but another creator made it
  std::map<std::string, std::string> mkdirFails;  // Mkdir fails with this system text
  std::vector<std::string> calls;

  Kind Stat(const std::string& path) override {
    calls.push_back("stat " + path);
    const auto it = entries.find(path);
    return it == entries.end() ? Kind::kMissing : it->second;
  }
  Result<> Mkdir(const std::string& path) override {
    calls.push_back("mkdir " + path);
    // Looked up before anything is stored, so the path stays absent from `entries`. The query that
    // MakeDirs makes after a failed Mkdir then still finds nothing, and this error is the one
    // reported.
    if (const auto it = mkdirFails.find(path); it != mkdirFails.end()) {
      return Fail("mkdir " + path + ": " + it->second);
    }
    // A lost race shows only here: Stat finds nothing at first, then this call stores the
    // directory and fails all the same. The next Stat of the path gives kDirectory, which MakeDirs
    // takes as success.
    if (entries.contains(path) || lostRaces.contains(path)) {
      entries[path] = Kind::kDirectory;
      return Fail("mkdir " + path + ": file exists");
    }
    entries[path] = Kind::kDirectory;
    return {};
  }
  // Not logged, as it only words an error; in the rows with a file in the way, the expected calls
  // therefore end at the query that found it.
  Error NotADirectory(const std::string& path) override {
    return {"mkdir " + path + ": not a directory"};
  }
  // Flushes are logged apart from the other calls.
  std::vector<std::string> flushed;
  // Keyed by exact text like `entries`. The `cannot` flag decides the outcome: true leads to a
  // warning and creation goes on, false makes MakeDirs fail.
  std::map<std::string, Unflushed> flushFails;
  std::vector<std::string> said;
  std::optional<Unflushed> FlushDirectory(const std::string& path) override {
    // Logged before the outcome is looked up, so a flush that fails is in the list too.
    flushed.push_back(path);
    if (const auto it = flushFails.find(path); it != flushFails.end()) return it->second;
    return std::nullopt;
  }
  // Stores a copy, since the view need not outlive the call.
  void Warn(std::string_view line) override { said.emplace_back(line); }
};

// One row of the table tests: the disk before the call, the directory asked for, and the calls and
// error expected. Rows name their fields, which C++ wants in the order declared here, and leave
// out those whose default will do.
struct Case {
  const char* name;
  const path::PathRules* rules;
  std::string dir;
  std::vector<std::string> dirs = {};   // there before
  std::vector<std::string> files = {};  // there before
  std::vector<std::string> lostRaces = {};
  std::map<std::string, std::string> mkdirFails = {};
  // The whole log of Stat and Mkdir in order, so an extra, absent or reordered call fails the row.
  // Flushes and warnings are not part of it.
  std::vector<std::string> calls;
  std::string error = "";  // empty for success
};

// GoogleTest finds this by argument-dependent lookup, and PrintToStringParamName makes the test's
// name from what it prints. A row's name must therefore be unique in its suite and hold only
// letters, digits and underscores.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MakeDirsTest : public testing::TestWithParam<Case> {};

// Fills a fresh disk from the row and runs MakeDirs once. The log is compared whatever the result,
// so a row that expects an error also shows that nothing was tried after it.
TEST_P(MakeDirsTest, StatsUpwardThenCreatesOutermostFirst) {
  const Case& c = GetParam();
  FakeDisk disk;
  for (const std::string& d : c.dirs) disk.entries[d] = Kind::kDirectory;
  for (const std::string& f : c.files) disk.entries[f] = Kind::kOther;
  disk.lostRaces.insert(c.lostRaces.begin(), c.lostRaces.end());
  disk.mkdirFails = c.mkdirFails;

  const Result<> result = MakeDirs(c.dir, *c.rules, disk);

  EXPECT_EQ(disk.calls, c.calls);
  if (c.error.empty()) {
    // The message is read only when the expectation fails, which is when there is an error to
    // read.
    EXPECT_TRUE(result) << result.error().message;
  } else {
    // Asserts rather than expects, because a success has no error for the next line to read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
}

// Only the addresses are taken, so these are constants here although the rows are defined in
// another source file.
constexpr const path::PathRules* kPosix = &path::kPosixRules;
constexpr const path::PathRules* kWindows = &path::kWindowsRules;

// With "/a" there, "/a/b/c" is queried upward until "/a" answers as a directory, then "/a/b" and
// "/a/b/c" are made. The root is queried only when it is itself the request. A failed Mkdir costs
// one more query of the same path: in the lost race it finds a directory and creation goes on,
// after "permission denied" it finds nothing and "/a/b/c" is never tried.
INSTANTIATE_TEST_SUITE_P(
    Posix, MakeDirsTest,
    testing::Values(
        Case{.name = "ExistingDirectoryIsOneQuery",
             .rules = kPosix,
             .dir = "/a/b",
             .dirs = {"/a/b"},
             .calls = {"stat /a/b"}},
        Case{.name = "MissingParentsOutermostFirst",
             .rules = kPosix,
             .dir = "/a/b/c",
             .dirs = {"/a"},
             .calls = {"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b", "mkdir /a/b/c"}},
        Case{.name = "RootIsNeverQueriedNorMade",
             .rules = kPosix,
             .dir = "/a/b",
             .calls = {"stat /a/b", "stat /a", "mkdir /a", "mkdir /a/b"}},
        Case{.name = "RootItself", .rules = kPosix, .dir = "/", .dirs = {"/"}, .calls = {"stat /"}},
        Case{.name = "RelativePath",
             .rules = kPosix,
             .dir = "a/b",
             .calls = {"stat a/b", "stat a", "mkdir a", "mkdir a/b"}},
        Case{.name = "TrailingAndDoubledSeparatorsStayInTheText",
             .rules = kPosix,
             .dir = "/a//b/",
             .calls = {"stat /a//b/", "stat /a/", "mkdir /a/", "mkdir /a//b/"}},
        Case{.name = "FileAtThePath",
             .rules = kPosix,
             .dir = "/a/f",
             .files = {"/a/f"},
             .calls = {"stat /a/f"},
             .error = "mkdir /a/f: not a directory"},
        Case{.name = "FileAboveCreatesNothing",
             .rules = kPosix,
             .dir = "/a/f/b/c",
             .files = {"/a/f"},
             .calls = {"stat /a/f/b/c", "stat /a/f/b", "stat /a/f"},
             .error = "mkdir /a/f: not a directory"},
        Case{.name = "LostRaceIsSuccess",
             .rules = kPosix,
             .dir = "/a/b/c",
             .dirs = {"/a"},
             .lostRaces = {"/a/b"},
             .calls = {"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b", "stat /a/b",
                       "mkdir /a/b/c"}},
        Case{.name = "FailedMkdirStopsThere",
             .rules = kPosix,
             .dir = "/a/b/c",
             .dirs = {"/a"},
             .mkdirFails = {{"/a/b", "permission denied"}},
             .calls = {"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b", "stat /a/b"},
             .error = "mkdir /a/b: permission denied"},
        Case{.name = "BackslashIsAnOrdinaryCharacter",
             .rules = kPosix,
             .dir = "/a\\b",
             .dirs = {"/"},
             .calls = {"stat /a\\b", "mkdir /a\\b"}}),
    testing::PrintToStringParamName());

// The volume name ends the walk upward: "//server/share/a/" has just one directory below its
// share, so one query and one Mkdir. A drive root such as "C:\" is still queried when it is the
// request itself. On a device the log stays empty and the error names the device alone,
// "\\.\pipe", not the longer path asked for.
INSTANTIATE_TEST_SUITE_P(
    Windows, MakeDirsTest,
    testing::Values(Case{.name = "DriveIsNeverQueriedNorMade",
                         .rules = kWindows,
                         .dir = "C:\\a\\b",
                         .calls = {"stat C:\\a\\b", "stat C:\\a", "mkdir C:\\a", "mkdir C:\\a\\b"}},
                    Case{.name = "BothSeparators",
                         .rules = kWindows,
                         .dir = "C:/a\\b/c",
                         .dirs = {"C:/a"},
                         .calls = {"stat C:/a\\b/c", "stat C:/a\\b", "stat C:/a", "mkdir C:/a\\b",
                                   "mkdir C:/a\\b/c"}},
                    Case{.name = "DriveRoot",
                         .rules = kWindows,
                         .dir = "C:\\",
                         .dirs = {"C:\\"},
                         .calls = {"stat C:\\"}},
                    Case{.name = "MissingDriveRootIsTriedOnce",
                         .rules = kWindows,
                         .dir = "Q:\\",
                         .mkdirFails = {{"Q:\\", "The system cannot find the path specified."}},
                         .calls = {"stat Q:\\", "mkdir Q:\\", "stat Q:\\"},
                         .error = "mkdir Q:\\: The system cannot find the path specified."},
                    Case{.name = "DriveRelative",
                         .rules = kWindows,
                         .dir = "C:a\\b",
                         .calls = {"stat C:a\\b", "stat C:a", "mkdir C:a", "mkdir C:a\\b"}},
                    Case{.name = "ShareIsNeverQueriedNorMade",
                         .rules = kWindows,
                         .dir = "\\\\server\\share\\a\\b",
                         .calls = {"stat \\\\server\\share\\a\\b", "stat \\\\server\\share\\a",
                                   "mkdir \\\\server\\share\\a", "mkdir \\\\server\\share\\a\\b"}},
                    Case{.name = "ShareWithForwardSlashes",
                         .rules = kWindows,
                         .dir = "//server/share/a/",
                         .calls = {"stat //server/share/a/", "mkdir //server/share/a/"}},
                    Case{.name = "RootOfTheCurrentDrive",
                         .rules = kWindows,
                         .dir = "\\a\\b",
                         .calls = {"stat \\a\\b", "stat \\a", "mkdir \\a", "mkdir \\a\\b"}},
                    Case{.name = "FileAboveCreatesNothing",
                         .rules = kWindows,
                         .dir = "C:\\f\\b",
                         .files = {"C:\\f"},
                         .calls = {"stat C:\\f\\b", "stat C:\\f"},
                         .error = "mkdir C:\\f: not a directory"},
                    Case{.name = "LostRaceIsSuccess",
                         .rules = kWindows,
                         .dir = "C:\\a\\b",
                         .lostRaces = {"C:\\a\\b"},
                         .calls = {"stat C:\\a\\b", "stat C:\\a", "mkdir C:\\a", "mkdir C:\\a\\b",
                                   "stat C:\\a\\b"}},
                    // In the device namespace a drive is a drive like any other, and it is never
                    // made either.
                    Case{.name = "DriveOfTheDeviceNamespace",
                         .rules = kWindows,
                         .dir = "\\\\.\\C:\\a\\b",
                         .calls = {"stat \\\\.\\C:\\a\\b", "stat \\\\.\\C:\\a",
                                   "mkdir \\\\.\\C:\\a", "mkdir \\\\.\\C:\\a\\b"}},
                    Case{.name = "DriveOfTheWin32Namespace",
                         .rules = kWindows,
                         .dir = "\\\\?\\C:\\a",
                         .dirs = {"\\\\?\\C:\\a"},
                         .calls = {"stat \\\\?\\C:\\a"}},
                    // Any other name there is a device's, which holds no directory, and is not
                    // asked.
                    Case{.name = "APipeIsNoDirectory",
                         .rules = kWindows,
                         .dir = "\\\\.\\pipe\\a\\static\\keystore",
                         .calls = {},
                         .error = "mkdir \\\\.\\pipe: not a directory"},
                    Case{.name = "AVolumeByItsGuidIsNoDirectory",
                         .rules = kWindows,
                         .dir = "//?/Volume{0c4e2f3a-1}/a",
                         .calls = {},
                         .error = "mkdir //?/Volume{0c4e2f3a-1}: not a directory"},
                    Case{.name = "AShareThroughTheNamespaceIsAShare",
                         .rules = kWindows,
                         .dir = "\\\\?\\UNC\\server\\share\\a",
                         .calls = {"stat \\\\?\\UNC\\server\\share\\a",
                                   "mkdir \\\\?\\UNC\\server\\share\\a"}}),
    testing::PrintToStringParamName());

// Counts calls instead of keeping them: a path this deep would take gigabytes to log.
class DeepDisk final : public DirectoryOps {
 public:
  explicit DeepDisk(std::string_view dir) : dir_(dir) {}
  // `lastMade` is the length of the path made last. As the paths are prefixes of one text, a
  // greater length means a deeper directory, so comparing lengths is enough to check the order.
  std::size_t stats = 0, mkdirs = 0, lastMade = 0;
  // Once false it stays false, so one check at the end covers the whole run.
  bool inOrder = true;

  Kind Stat(const std::string& path) override {
    ++stats;
    inOrder = inOrder && dir_.starts_with(path);
    // Nothing exists, which drives the walk through every element up to the root.
    return Kind::kMissing;
  }
  Result<> Mkdir(const std::string& path) override {
    ++mkdirs;
    inOrder = inOrder && dir_.starts_with(path) && path.size() > lastMade;
    lastMade = path.size();
    return {};
  }
  Error NotADirectory(const std::string& path) override { return {path}; }
  std::optional<Unflushed> FlushDirectory(const std::string& path) override {
    ++flushes;
    // The holder of a new directory is shorter than that directory. With `lastMade` still 0 no
    // length passes, so a flush before the first Mkdir is caught as well.
    inOrder = inOrder && dir_.starts_with(path) && path.size() < lastMade;
    return std::nullopt;
  }
  void Warn(std::string_view) override {}
  std::size_t flushes = 0;

 private:
  // A view, so the text given to the constructor must outlive the disk.
  std::string_view dir_;
};

// Each new directory lasts once the one that holds it is on disk: that of the first new one,
// and each new one but the last, outermost first. One that can't be flushed at all is said, and
// creation goes on; one whose flush fails fails the creation.
TEST(MakeDirs, FlushesTheDirectoryThatHoldsEachNewOne) {
  // Rows fill these fields by position, so their order matters: in "NoneNew" the first empty
  // braces after `dirs` are `flushFails`, the second `flushed`.
  struct FlushCase {
    const char* name;
    const path::PathRules* rules;
    std::string dir;
    std::vector<std::string> dirs;
    std::map<std::string, DirectoryOps::Unflushed> flushFails = {};
    std::vector<std::string> flushed;
    std::vector<std::string> said = {};
    std::string error = "";
  };
  const std::string cannot =
      "pairforge: cannot flush /p/ (permission denied); a power loss soon after may undo what was "
      "made or renamed there\n";
  // With "/p" there, "/p/static" and "/p/static/keystore/" are new, and their holders are flushed
  // as "/p/" and "/p/static". The first holder is the directory part as written, separator
  // included, which for "a" is the empty text. After a failed flush of "/p/" no second flush
  // follows; after one that can't be done, it does.
  const FlushCase cases[] = {
      {"TwoNew", &path::kPosixRules, "/p/static/keystore/", {"/p"}, {}, {"/p/", "/p/static"}},
      {"NoneNew", &path::kPosixRules, "/p/static/keystore/", {"/p/static/keystore/"}, {}, {}},
      {"RelativeToTheWorkingDirectory", &path::kPosixRules, "a/b", {}, {}, {"", "a"}},
      {"BelowAWindowsDrive",
       &path::kWindowsRules,
       "c:\\p/static/keystore/",
       {"c:\\p"},
       {},
       {"c:\\p/", "c:\\p/static"}},
      {"OneThatCantBeFlushed",
       &path::kPosixRules,
       "/p/static/keystore/",
       {"/p"},
       {{"/p/", {true, "permission denied"}}},
       {"/p/", "/p/static"},
       {cannot}},
      {"OneWhoseFlushFails",
       &path::kPosixRules,
       "/p/static/keystore/",
       {"/p"},
       {{"/p/", {false, "input/output error"}}},
       {"/p/"},
       {},
       "sync /p/: input/output error"},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new disk for each row, so that no entry or log carries over.
    FakeDisk disk;
    for (const std::string& d : c.dirs) disk.entries[d] = Kind::kDirectory;
    disk.flushFails = c.flushFails;
    const Result<> result = MakeDirs(c.dir, *c.rules, disk);
    EXPECT_EQ(disk.flushed, c.flushed);
    EXPECT_EQ(disk.said, c.said);
    // A success counts as empty text, so one comparison catches both an unexpected error and an
    // expected one that didn't come.
    EXPECT_EQ(result ? "" : result.error().message, c.error);
  }
}

// A loop, not a recursion: fifty thousand elements must not run out of stack.
TEST(MakeDirs, FiftyThousandElementsDeep) {
  constexpr std::size_t kDepth = 50'000;
  std::string dir;
  // Gives 100,000 characters. Its prefixes, 2, 4 and so on up to 100,000 long, add up to about 2.5
  // GB.
  for (std::size_t i = 0; i < kDepth; ++i) dir += "/d";
  // One text serves both rows: "/" separates under each, and a single leading "/" starts no
  // Windows volume name.
  for (const path::PathRules* rules : path::kAllHostRules) {
    DeepDisk disk(dir);
    ASSERT_TRUE(MakeDirs(dir, *rules, disk));
    // One query for each element and none for the root, which would make it one more.
    EXPECT_EQ(disk.stats, kDepth);
    EXPECT_EQ(disk.mkdirs, kDepth);
    EXPECT_EQ(disk.lastMade, dir.size());
    // The root holds the first new directory, and each new one but the last holds the next: 1 +
    // 49,999.
    EXPECT_EQ(disk.flushes, kDepth);
    EXPECT_TRUE(disk.inOrder)
        << "each path a prefix of the request, each made longer than the last";
  }
}

}  // namespace
}  // namespace platform::fs
