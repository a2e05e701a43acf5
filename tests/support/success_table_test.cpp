// The reader of the success tables' case files: values stand exactly as written, and a fault
// names the file and line rather than dropping a row.

#include "tests/support/success_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/temp_tree.h"

namespace e2e {
namespace {

// The first row sets every field, with blanks, colons, quotes and non-ASCII text that trimming or
// careless splitting would change. The second gives only a name, so what it holds besides are the
// defaults.
TEST(SuccessCaseFileTest, ReadsEveryFieldVerbatimAndInOrder) {
  const auto rows = ParseSuccessCases(
      "# the file's own comment\n"
      "\n"
      "[First]\n"
      "\n"
      "# above the row\n"
      "name: Full\n"
      "dirs: a b\n"
      "files: x/go.mod\n"
      "dirs: a b/c\n"
      "program: My;Gp/Bin/pairforge.exe\n"
      "invoked: {w}\\My;Gp\\Bin\\pairforge.exe\n"
      "cwd:  lead: blank\n"
      "env: GOPATH=C:\\Nowhere;\"{w}\\My;Gp\" \n"
      "env: GOMOD=\n"
      "keyName:\n"
      "shown: {l}\\ärger\n"
      "keyStore: 签名/static/keystore\n"
      "fallsBack: true\n"
      "\n"
      "[Second]\n"
      "name: Defaults\n",
      "cases.txt");
  // Must be an ASSERT: the lines below dereference the result and index two rows.
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const SuccessCase& full = (*rows)[0];
  EXPECT_EQ(full.group, "First");
  EXPECT_EQ(full.name, "Full");
  // The two `dirs` lines have a `files` line between them and still collect in order; the blank
  // inside `a b` separates nothing.
  EXPECT_EQ(full.dirs, (std::vector<std::string>{"a b", "a b/c"}));
  EXPECT_EQ(full.files, (std::vector<std::string>{"x/go.mod"}));
  EXPECT_EQ(full.program, "My;Gp/Bin/pairforge.exe");
  EXPECT_EQ(full.invoked, "{w}\\My;Gp\\Bin\\pairforge.exe");
  // `cwd:  lead: blank` loses one blank after its first colon; the second blank and the later
  // colon belong to the value.
  EXPECT_EQ(full.cwd, " lead: blank");
  EXPECT_EQ(full.env, (std::vector<std::string>{"GOPATH=C:\\Nowhere;\"{w}\\My;Gp\" ", "GOMOD="}));
  // An explicit `keyName:` replaces the default `api` with the empty text, unlike a key left out,
  // as in the second row.
  EXPECT_EQ(full.keyName, "");
  EXPECT_EQ(full.shown, "{l}\\ärger");
  EXPECT_EQ(full.keyStore, "签名/static/keystore");
  EXPECT_TRUE(full.fallsBack);

  const SuccessCase& defaults = (*rows)[1];
  EXPECT_EQ(defaults.group, "Second");
  EXPECT_EQ(defaults.keyName, "api");
  EXPECT_EQ(defaults.cwd, "");
  EXPECT_TRUE(defaults.env.empty());
  EXPECT_FALSE(defaults.fallsBack);
}

struct FaultCase {
  const char* name;
  const char* text;
  const char* fault;  // the whole message, file and line first
};

// Lets GoogleTest show a failing case by name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SuccessCaseFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SuccessCaseFaultTest, NamesTheFileAndLine) {
  const auto rows = ParseSuccessCases(GetParam().text, "cases.txt");
  ASSERT_FALSE(rows) << rows->size() << " rows";
  // Compares the entire message, so a wrong line number fails the test too.
  EXPECT_EQ(rows.error(), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, SuccessCaseFaultTest,
    testing::Values(
        FaultCase{"UnknownKey", "[G]\nname: A\nkeystore: x\n",
                  "cases.txt:3: unknown key `keystore`"},
        FaultCase{"NoName", "[G]\nname: A\n\nprogram: p\nshown: s\n",
                  "cases.txt:4: a row with no name"},
        FaultCase{"NoNameInTheLastRow", "[G]\nprogram: p", "cases.txt:2: a row with no name"},
        FaultCase{"EmptyName", "[G]\nname:\n", "cases.txt:2: an empty name"},
        FaultCase{"DuplicateName", "[G]\nname: A\n\n[H]\nname: A\n",
                  "cases.txt:5: the name `A` stands twice"},
        FaultCase{"NoColonAndBlank", "[G]\nname: A\nshown:x\n",
                  "cases.txt:3: not `key: value`: shown:x"},
        FaultCase{"BlanksOnly", "[G]\nname: A\n \n", "cases.txt:3: not `key: value`:  "},
        FaultCase{"SecondValue", "[G]\nname: A\ncwd: a\ncwd: b\n",
                  "cases.txt:4: a second `cwd` in the row"},
        FaultCase{"FallsBackNotABoolean", "[G]\nname: A\nfallsBack: yes\n",
                  "cases.txt:3: fallsBack is true or false, not `yes`"},
        FaultCase{"RowBeforeAnyGroup", "# header\nname: A\n",
                  "cases.txt:2: a row before any [group]"},
        FaultCase{"CarriageReturn", "[G]\r\nname: A\r\n", "cases.txt:1: a CR in the line"}),
    CaseName<FaultCase>);

// The first row is sound and in the wanted group, yet the fault in the second must still stop the
// load. EXPECT_DEATH runs the call in a child process, so the abort doesn't end the suite.
TEST(SuccessCaseFileDeathTest, LoadingABadFileStopsAndSaysWhere) {
  testing_support::ScopedTempDir tmp;
  const std::string path = (tmp.path() / "cases.txt").string();
  WriteFile(path, "[G]\nname: A\n\nname: B\nnote: x\n");
  EXPECT_DEATH(LoadSuccessCases(path, "G"), "bad case file: " + path + ":5: unknown key `note`");
  EXPECT_DEATH(LoadSuccessCases(path + ".gone", "G"), "can't be opened");
}

TEST(SuccessCaseFileDeathTest, AGroupWithNoRowsStops) {
  testing_support::ScopedTempDir tmp;
  const std::string path = (tmp.path() / "cases.txt").string();
  WriteFile(path, "[G]\nname: A\n");
  // Shows that the file itself loads, so the death below can only come from the missing group.
  EXPECT_EQ(LoadSuccessCases(path, "G").size(), 1u);
  // The expected text is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(LoadSuccessCases(path, "Other"), "no rows in \\[Other\\]");
}

}  // namespace
}  // namespace e2e
