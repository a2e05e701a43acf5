#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/scoped_temp_dir.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ScopedTempDir;

unsigned ModeOf(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFile, NewFilesTakeTheirModeUnderTheUmask) {
  ScopedTempDir tmp;
  struct Case {
    const char* name;
    mode_t umask;
    unsigned perm;
    unsigned want;
  };
  const Case cases[] = {
      {"secret, 022", 022, 0600, 0600}, {"secret, 077", 077, 0600, 0600},
      {"shared, 022", 022, 0666, 0644}, {"shared, 077", 077, 0666, 0600},
      {"shared, 002", 002, 0666, 0664},
  };
  for (const auto& c : cases) {
    const stdfs::path file = tmp.path() / c.name;
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(WriteFile(file.string(), "text\n", c.perm)) << c.name;
    EXPECT_EQ(ModeOf(file), c.want) << c.name;
    EXPECT_EQ(Slurp(file), "text\n") << c.name;
  }
}

TEST(WriteFile, ExistingFileIsTruncatedAndKeepsItsMode) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "pub";
  std::ofstream(file) << "a much longer earlier content\n";
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(WriteFile(file.string(), "new\n", 0666));
  EXPECT_EQ(Slurp(file), "new\n");
  EXPECT_EQ(ModeOf(file), 0640u);
}

TEST(WriteFile, ExistingSecretLosesGroupAndOtherRights) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "priv";
  std::ofstream(file) << "old\n";
  ::chmod(file.c_str(), 0664);
  ASSERT_TRUE(WriteFile(file.string(), "secret\n", 0600));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(Slurp(file), "secret\n");

  // Narrower than the default stays as it is.
  ::chmod(file.c_str(), 0400 | 0200);
  ASSERT_TRUE(WriteFile(file.string(), "again\n", 0600));
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(WriteFile, FailuresNameTheOperationAndPath) {
  ScopedTempDir tmp;
  const std::string dir = (tmp.path() / "adir").string();
  stdfs::create_directory(dir);
  const std::string missing = (tmp.path() / "no" / "such").string();
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"directory", dir, "open " + dir + ": is a directory"},
      {"missing parent", missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = WriteFile(c.path, "x", 0600);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(WriteFile, FullDeviceFailsTheWrite) {
  if (!stdfs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto r = WriteFile("/dev/full", "x", 0666);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write /dev/full: no space left on device");
}

TEST(MkdirAll, CreatesMissingParentsAndAcceptsExisting) {
  ScopedTempDir tmp;
  const stdfs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep.string()));
  EXPECT_TRUE(stdfs::is_directory(deep));
  ASSERT_TRUE(MkdirAll(deep.string()));
  ASSERT_TRUE(MkdirAll((deep / "").string())) << "trailing separator";
}

TEST(MkdirAll, FileInTheWayCreatesNothing) {
  ScopedTempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    stdfs::path request;
  };
  const Case cases[] = {
      {"at the path", file},
      {"at the parent", file / "sub"},
      {"above the parent", file / "sub" / "deeper"},
  };
  for (const auto& c : cases) {
    auto r = MkdirAll(c.request.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "mkdir " + file.string() + ": not a directory") << c.name;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1);
}

TEST(MkdirAll, NewDirectoriesFollowTheUmask) {
  ScopedTempDir tmp;
  ScopedUmask mask(027);
  ASSERT_TRUE(MkdirAll((tmp.path() / "x" / "y").string()));
  EXPECT_EQ(ModeOf(tmp.path() / "x"), 0750u);
  EXPECT_EQ(ModeOf(tmp.path() / "x" / "y"), 0750u);
}

TEST(Getwd, RemovedWorkingDirectoryGivesTheSystemTextAlone) {
  const auto saved = stdfs::current_path();
  std::string message;
  {
    ScopedTempDir tmp;
    const stdfs::path gone = tmp.path() / "gone";
    stdfs::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    stdfs::remove(gone);
    auto wd = Getwd();
    ASSERT_FALSE(wd);
    message = wd.error().message;
    ASSERT_EQ(::chdir(saved.c_str()), 0);
  }
  EXPECT_EQ(message, "no such file or directory");
}

TEST(Exists, TrueForFilesAndDirectoriesOnly) {
  ScopedTempDir tmp;
  std::ofstream(tmp.path() / "f") << "x";
  EXPECT_TRUE(Exists(tmp.str()));
  EXPECT_TRUE(Exists((tmp.path() / "f").string()));
  EXPECT_FALSE(Exists((tmp.path() / "missing").string()));
  EXPECT_FALSE(Exists((tmp.path() / "f" / "below").string()));
  stdfs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  EXPECT_FALSE(Exists((tmp.path() / "dangling").string()));
}

}  // namespace
}  // namespace platform::fs
