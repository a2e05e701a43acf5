/*
 * Checks Clean, Dir, AbsFrom and SplitList with tables of input and expected result, one table and
 * one loop for each function. EXPECT_EQ doesn't stop a test, so one run reports every failing row,
 * and the streamed name tells which row it was.
 */
#include "platform/pathtext.h"

#include <gtest/gtest.h>

namespace platform::pathtext::posix {
namespace {

struct TextCase {
  const char* name;
  const char* in;
  const char* want;
};

// The rows with ".." cover its three fates: it removes a name, stays at the front of a relative
// path, or is dropped at the root. "a/../../b" meets the first two in turn.
TEST(PosixPathText, Clean) {
  const TextCase cases[] = {
      {"empty", "", "."},
      {"dot", ".", "."},
      {"root", "/", "/"},
      {"doubled root", "//", "/"},
      {"plain", "a/b", "a/b"},
      {"trailing", "a/b/", "a/b"},
      {"doubled", "a//b", "a/b"},
      {"dot elements", "./a/./b/.", "a/b"},
      {"dotdot", "a/b/../c", "a/c"},
      {"dotdot to empty", "a/..", "."},
      {"leading dotdot kept", "../../a", "../../a"},
      {"dotdot past relative start", "a/../../b", "../b"},
      {"dotdot above root dropped", "/../a/..//../b", "/b"},
      {"absolute messy", "/tmp//x/./y/", "/tmp/x/y"},
      {"backslash is a name", "a\\b/c", "a\\b/c"},
      {"dots in names", "a/..b/c..", "a/..b/c.."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.name;
}

// The last separator alone decides the cut, so "/a/b/" gives "/a/b" and not "/a".
TEST(PosixPathText, Dir) {
  const TextCase cases[] = {
      {"no separator", "pairforge", "."},
      {"empty", "", "."},
      {"relative", "bin/pairforge", "bin"},
      {"absolute", "/usr/local/bin/pairforge", "/usr/local/bin"},
      {"trailing separator gives itself", "/a/b/", "/a/b"},
      {"root", "/", "/"},
      {"file in root", "/pairforge", "/"},
      {"cleaned", "/a//b/./c/../tool", "/a/b"},
      {"dot slash", "./pairforge", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.name;
}

TEST(PosixPathText, AbsFrom) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* path;
    const char* want;
  };
  // Each cwd is absolute, as AbsFrom requires. "/" with "../.." joins to "//../.." and still ends
  // at "/".
  const Case cases[] = {
      {"empty is cwd", "/w/d", "", "/w/d"},
      {"dot is cwd", "/w/d", ".", "/w/d"},
      {"relative", "/w/d", "bin", "/w/d/bin"},
      {"parent", "/w/d", "../e/", "/w/e"},
      {"absolute ignores cwd", "/w/d", "/x//y/", "/x/y"},
      {"above root", "/", "../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsFrom(c.cwd, c.path), c.want) << c.name;
}

TEST(PosixPathText, SplitList) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* in;
    List want;
  };
  // In non-empty text, n separators give n + 1 entries, so the four in ":/a::/b:" give five.
  const Case cases[] = {
      {"empty gives nothing", "", {}},
      {"one", "/a", {"/a"}},
      {"two", "/a:/b", {"/a", "/b"}},
      {"empty entries kept", ":/a::/b:", {"", "/a", "", "/b", ""}},
      {"lone separator", ":", {"", ""}},
      {"no quoting", "\"/a:b\"", {"\"/a", "b\""}},
      {"blanks kept", " /a : /b", {" /a ", " /b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace platform::pathtext::posix
