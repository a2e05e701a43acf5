// The names of the files that a run leaves beside a key file, as the documents show them
// (".api.private.key.<n>-<n>-<n>.tmp"), against the names that the code makes: every name shown
// is one that temporary::Name or temporary::Saved makes, the one named as the old private key
// kept after a failed rerun is Saved's, and every document that a user reads for the files a
// run leaves shows both forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "platform/replacement/temp_name.h"
#include "tests/docs/documents.h"

namespace docs {
namespace {

namespace temporary = platform::fs::temporary;

// A leftover's name as a document shows it: a dot, the key file's name (or a word that stands
// for it), and numbers joined by dashes (each "<n>", or a word that stands for it) before the
// ending.
const std::regex kShown(
    R"(\.([^\s`'"/\\()|]*?)\.((?:<n>|<\w+>|pid|serial|check)(?:-(?:<n>|<\w+>|pid|serial|check))*)\.([a-z]+))");

struct Shown {
  std::string text;    // as the document has it
  std::string stem;    // the key file's name, a placeholder put back as "api.private.key"
  int numbers = 0;     // how many numbers stand before the ending
  std::string ending;  // "tmp", "old", or what else the document says
  std::size_t at = 0;  // where it stands in the document
};

bool Placeholder(const std::string& stem) {
  return stem == "name" || stem == "<name>" || stem == "<...>" || stem == "keyname";
}

std::vector<Shown> ShownNames(const std::string& text) {
  std::vector<Shown> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kShown);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    const std::string stem = Placeholder(m[1]) ? "api.private.key" : m[1].str();
    const std::string numbers = m[2];
    found.push_back({m[0], stem, 1 + static_cast<int>(std::ranges::count(numbers, '-')), m[3],
                     static_cast<std::size_t>(m.position(0))});
  }
  return found;
}

// The shown name as a pattern that the code's names must match whole: its numbers any lower-case
// hexadecimal number, as the code writes them.
std::regex AsPattern(const Shown& shown) {
  std::string pattern = "\\.";
  for (char c : shown.stem) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  for (int i = 0; i < shown.numbers; ++i) pattern += i == 0 ? "\\.[0-9a-f]+" : "-[0-9a-f]+";
  pattern += "\\.";
  pattern += shown.ending;
  return std::regex(pattern);
}

constexpr platform::fs::NameLimit kLimit{255, false};

std::string Staged(const std::string& base) {
  return temporary::Name(base, base, 0x2a3b, 7, kLimit);
}
std::string Kept(const std::string& base) {
  return temporary::Saved(base, base, 0x2a3b, 8, kLimit);
}

// What is wrong with the names that `text` (from `where`) shows; empty when nothing is.
std::vector<std::string> Mismatches(const std::string& text, const std::string& where) {
  std::vector<std::string> wrong;
  const std::vector<Shown> shown = ShownNames(text);
  for (const Shown& s : shown) {
    const std::regex pattern = AsPattern(s);
    if (!std::regex_match(Staged(s.stem), pattern) && !std::regex_match(Kept(s.stem), pattern)) {
      wrong.push_back(where + " shows " + s.text + ", a name that the code never makes (it makes " +
                      Staged(s.stem) + " and " + Kept(s.stem) + ")");
    }
  }
  // The old private key kept after a failed rerun: the first name after each "kept as".
  for (std::size_t at = text.find("kept as"); at != std::string::npos;
       at = text.find("kept as", at + 1)) {
    const std::size_t end = text.find('\n', at);
    for (const Shown& s : shown) {
      if (s.at < at || s.at > end) continue;
      if (!std::regex_match(Kept(s.stem), AsPattern(s))) {
        wrong.push_back(where + " names the kept old private key " + s.text + ", where the code " +
                        "names it like " + Kept(s.stem));
      }
      break;
    }
  }
  return wrong;
}

struct Document {
  const char* where;
  std::string text;
  bool showsEveryForm;  // a document that says which files a run leaves
};

std::vector<Document> Documents() {
  const auto& root = SourceRoot();
  return {
      {"README.md", ReadFile(root / "README.md"), true},
      {"doc/pairforge.1.in (as man shows it)", RenderedManPage(), true},
      {"packaging/windows/README-Windows.txt.in",
       ReadFile(root / "packaging/windows/README-Windows.txt.in"), true},
      {"doc/DEVELOPING.md", ReadFile(root / "doc/DEVELOPING.md"), false},
      {"doc/readers.md", ReadFile(root / "doc/readers.md"), false},
  };
}

// The ending of a name that the code makes: what follows its last dot.
std::string Ending(const std::string& name) { return name.substr(name.rfind('.') + 1); }

TEST(LeftoverNames, EveryNameThatTheDocumentsShowIsOneThatTheCodeMakes) {
  for (const Document& d : Documents()) {
    ASSERT_FALSE(d.text.empty()) << d.where << " could not be read";
    for (const std::string& line : Mismatches(d.text, d.where)) ADD_FAILURE() << line;
  }
}

TEST(LeftoverNames, EachDocumentOnTheFilesARunLeavesShowsEveryFormThatTheCodeMakes) {
  for (const Document& d : Documents()) {
    if (!d.showsEveryForm) continue;
    const std::vector<Shown> shown = ShownNames(d.text);
    for (const std::string& made : {Staged("api.private.key"), Kept("api.private.key")}) {
      const bool found = std::ranges::any_of(
          shown, [&](const Shown& s) { return std::regex_match(made, AsPattern(s)); });
      EXPECT_TRUE(found) << d.where << " shows no name of the form " << made << " (."
                         << Ending(made) << ")";
    }
  }
}

struct MismatchCase {
  const char* name;
  const char* text;
  // "{staged}" and "{kept}" stand for the names that the code makes for api.private.key.
  std::vector<std::string> want;
};

const MismatchCase kMismatchCases[] = {
    {"BothFormsAsTheCodeMakesThem",
     "staged as `.api.private.key.<n>-<n>-<n>.tmp`; the old <...> is kept as "
     "<...>/.api.private.key.<n>-<n>-<n>.old\n",
     {}},
    {"AWordForEachPart", "dir/.name.pid-serial-check.tmp and dir/.name.pid-serial-check.old", {}},
    {"AnEndingTheCodeNeverWrites",
     "left as .api.private.key.<n>-<n>-<n>.bak",
     {"doc shows .api.private.key.<n>-<n>-<n>.bak, a name that the code never makes (it makes "
      "{staged} and {kept})"}},
    {"TwoNumbersWhereTheCodeWritesThree",
     "a file .api.private.key.<n>-<n>.tmp",
     {"doc shows .api.private.key.<n>-<n>.tmp, a name that the code never makes (it makes "
      "{staged} and {kept})"}},
    {"TheKeptCopyShownAsAStagedFile",
     "rename <...>: x; the old <...> is kept as <...>/.api.private.key.<n>-<n>-<n>.tmp\n",
     {"doc names the kept old private key .api.private.key.<n>-<n>-<n>.tmp, where the code names "
      "it like {kept}"}},
};

void PrintTo(const MismatchCase& row, std::ostream* os) { *os << row.name; }

class LeftoverMismatchesTest : public testing::TestWithParam<MismatchCase> {};

TEST_P(LeftoverMismatchesTest, SaysWhatTheCodeMakesInstead) {
  std::vector<std::string> want;
  for (std::string line : GetParam().want) {
    for (const auto& [mark, name] : {std::pair{std::string("{staged}"), Staged("api.private.key")},
                                     std::pair{std::string("{kept}"), Kept("api.private.key")}}) {
      if (const auto at = line.find(mark); at != std::string::npos)
        line.replace(at, mark.size(), name);
    }
    want.push_back(line);
  }
  EXPECT_EQ(Mismatches(GetParam().text, "doc"), want);
}

INSTANTIATE_TEST_SUITE_P(Shown, LeftoverMismatchesTest, testing::ValuesIn(kMismatchCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace docs
