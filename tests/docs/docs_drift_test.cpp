// Every line that the tool's sources write as a literal is named by the manual page's
// DIAGNOSTICS, the complete list; a new message that it does not name fails here, with the
// message and its place. The other way round, every line that a document shows for one of the
// tool's (the manual page's tags, the README's Troubleshooting rows, README-Windows.txt's "When
// it fails") is one that the sources write, so that a document that keeps a line the tool no
// longer prints, or words one that it never did, fails too. The rule that finds a message is in
// message_literals.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/docs/documents.h"
#include "tests/docs/message_literals.h"

namespace docs {
namespace {

namespace fs = std::filesystem;

// A reference to a function-local static, which is built on the first call, so the path is ready
// here whatever order the program's files initialize their globals in.
const fs::path& kRoot = SourceRoot();

// Texts that product code can build but the tool never prints, and why.
struct NotPrinted {
  // Compared for equality with Message::Shown(), so a part that isn't a literal in the source must
  // be written here exactly as "<...>".
  const char* message;
  const char* why;
};
// Missing skips these texts. The match is on the whole text, so rewording the message in the
// sources ends its exemption.
constexpr NotPrinted kNotPrinted[] = {
    {"rsa: <...>-bit keys are too small (minimum <...>)", "the tool always asks for 2048 bits"},
    {"x509: cannot encode a public key without modulus or exponent",
     "a key that passed its consistency check has both"},
    {"open <...>: too many files staged",
     "the tool stages two files and keeps one old one aside, far from the room's sixteen"},
};

// The sources of what ships: the tool and the packages it links, without their tests.
std::vector<Source> ProductSources() {
  // Paths are stored relative to the root, since Missing prints them as the message's place, as in
  // "signature/new.cpp:3". The order of the files follows the directory iterator, which promises
  // none.
  std::vector<Source> sources;
  for (const char* dir : {"tools", "signature", "utils", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / dir)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      const bool code = p.extension() == ".cpp" || p.extension() == ".h";
      // The extension alone would let through a directory with such a name, and the literals
      // inside a package's own tests would count as messages of the tool.
      if (!entry.is_regular_file() || !code || name.ends_with("_test.cpp")) continue;
      sources.push_back({fs::relative(p, kRoot).string(), ReadFile(p)});
    }
  }
  return sources;
}

// One message against many entries, the direction that Missing needs. NamedByAny asks the reverse,
// one entry against many messages. In both, the message supplies the texts and holes, and the
// entry is what gets matched.
bool AnyNames(const Message& m, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (Names(m, entry)) return true;
  }
  return false;
}

bool NamedByAny(const std::string& entry, const std::vector<Message>& messages) {
  return std::ranges::any_of(messages, [&](const Message& m) { return Names(m, entry); });
}

// What the manual page lacks: one line for each message that it doesn't name.
std::vector<std::string> Missing(const std::vector<Source>& sources,
                                 const std::vector<std::string>& manTags) {
  std::vector<std::string> missing;
  for (const Message& m : FindMessages(sources)) {
    bool exempt = false;
    // Equality here, not Names: an exemption covers one text and can't spread to messages that
    // merely resemble it.
    for (const auto& n : kNotPrinted) exempt = exempt || m.Shown() == n.message;
    if (exempt || AnyNames(m, manTags)) continue;
    missing.push_back("\"" + m.Shown() + "\" (" + m.file + ":" + std::to_string(m.line) +
                      ") is missing from doc/pairforge.1.in: add a tag for it under DIAGNOSTICS");
  }
  return missing;
}

// What a document shows as a line of the tool's that no message of the sources is: one line for
// each such entry of `entries`, found in `where`.
std::vector<std::string> Untrue(const std::vector<Source>& sources,
                                const std::vector<std::string>& entries, const std::string& where) {
  // Found once, before the loop, because this scans every source while the entries are many.
  const std::vector<Message> messages = FindMessages(sources);
  std::vector<std::string> untrue;
  for (const auto& entry : entries) {
    if (!NamedByAny(entry, messages)) {
      untrue.push_back("\"" + entry + "\" in " + where + " is no line that the tool prints");
    }
  }
  return untrue;
}

// The default member initializers do the work: constructing a Documents runs groff and reads both
// README files. The Windows text is taken from its .in template, so its tags are compared with any
// placeholders still in them.
struct Documents {
  std::vector<std::string> manTags = ManSectionTags(RenderedManPage(), "DIAGNOSTICS");
  std::vector<std::string> readmeCells =
      TableFirstCells(ReadFile(kRoot / "README.md"), "Troubleshooting");
  std::vector<std::string> windowsTags =
      TextSectionTags(ReadFile(kRoot / "packaging/windows/README-Windows.txt.in"), "When it fails");
};

// The static is built on the first call and shared by the tests after it, so groff runs once per
// process, and not at all when the chosen tests don't ask for it.
const Documents& Docs() {
  static const Documents docs;
  return docs;
}

TEST(DocsDrift, EveryMessageOfTheToolIsInTheManPage) {
  const auto& docs = Docs();
  // Without tags, every message would be reported as missing. Stopping here names the likely
  // cause, groff, instead of burying it under those lines.
  ASSERT_FALSE(docs.manTags.empty()) << "no DIAGNOSTICS tags rendered by " << GROFF_PROGRAM;
  // ADD_FAILURE doesn't end the test, so one run lists all the messages that lack a tag.
  for (const auto& line : Missing(ProductSources(), docs.manTags)) ADD_FAILURE() << line;
}

TEST(DocsDrift, EveryLineThatADocumentShowsIsOneThatTheToolPrints) {
  const auto& docs = Docs();
  // An empty list has no untrue entry, so a renamed heading would let this test pass without
  // checking anything. The manual page's tags get the same guard in the test above.
  ASSERT_FALSE(docs.readmeCells.empty()) << "no Troubleshooting rows in README.md";
  ASSERT_FALSE(docs.windowsTags.empty()) << "no \"When it fails\" lines in README-Windows.txt.in";
  const auto sources = ProductSources();
  // The braces need elements of one type. std::pair's deduction turns the string literals, which
  // differ in length, into const char*, and pointers to the lists avoid copying them.
  for (const auto& [entries, where] :
       {std::pair{&docs.manTags, "doc/pairforge.1.in, DIAGNOSTICS"},
        std::pair{&docs.readmeCells, "README.md, Troubleshooting"},
        std::pair{&docs.windowsTags, "README-Windows.txt.in, \"When it fails\""}}) {
    for (const auto& line : Untrue(sources, *entries, where)) ADD_FAILURE() << line;
  }
}

TEST(DocsDrift, ANewMessageThatTheManPageDoesNotNameIsReportedWithItsPlace) {
  const auto& docs = Docs();
  auto sources = ProductSources();
  // What is missing already, from the real sources, is taken out of the result below, so this test
  // fails for the invented message alone and not for drift that the first test reports.
  const auto before = Missing(sources, docs.manTags);
  sources.push_back(
      {"signature/new.cpp", "\nResult<> F() {\n  return Fail(\"rsa: the prime ran away\");\n}\n"});
  auto after = Missing(sources, docs.manTags);
  std::erase_if(after, [&](const std::string& line) {
    return std::ranges::find(before, line) != before.end();
  });
  const std::vector<std::string> want = {
      "\"rsa: the prime ran away\" (signature/new.cpp:3) is missing from doc/pairforge.1.in: add a "
      "tag for it under DIAGNOSTICS"};
  EXPECT_EQ(after, want);
}

TEST(DocsDrift, ALineThatTheToolDoesNotPrintIsReportedWhereADocumentShowsIt) {
  // A row kept for a message that was reworded, and one for a message that never was.
  const std::vector<std::string> rows = {
      "pairforge: waiting for another run that replaces key files in <dir> (ask around)",
      "rsa: the prime ran away", "mkdir <project>/static: not a directory"};
  // The mkdir row is left out on purpose: a message of the real sources has to match it, with the
  // path in a hole. A check that turned down every row would therefore fail here too.
  const std::vector<std::string> want = {
      "\"pairforge: waiting for another run that replaces key files in <dir> (ask around)\" in "
      "README.md, Troubleshooting is no line that the tool prints",
      "\"rsa: the prime ran away\" in README.md, Troubleshooting is no line that the tool prints"};
  EXPECT_EQ(Untrue(ProductSources(), rows, "README.md, Troubleshooting"), want);
}

TEST(DocsDrift, EveryTextThatTheToolNeverPrintsIsStillInItsSources) {
  // An entry of kNotPrinted that the code no longer builds would hide a new message of that text.
  const auto messages = FindMessages(ProductSources());
  // The flag is set by any message with the same text, and EXPECT_TRUE goes on after a failure, so
  // all stale entries show up in one run.
  for (const auto& n : kNotPrinted) {
    bool found = false;
    for (const auto& m : messages) found = found || m.Shown() == n.message;
    EXPECT_TRUE(found) << n.message << " is no longer in the sources: remove it from kNotPrinted";
  }
}

struct FindCase {
  // Becomes the end of the test's name, where googletest accepts only letters, digits and
  // underscores, and no duplicates.
  const char* name;
  // Read as text and never compiled, so a fragment with undeclared names, or one cut off inside a
  // literal, will do.
  const char* source;
  // The Shown() texts in the order found. The whole list is compared, so an extra message fails a
  // row just as a lost one does, and {} means that nothing may be found.
  std::vector<std::string> want;
};

// Neighbouring parts that aren't literals share a hole: `store + name` between two literals gives
// one "<...>". A newline at a message's end is dropped. A constant defined in both branches of an
// #if gives one message for each value, as in ConstantPerHost.
const FindCase kFindCases[] = {
    {"FailLiteral", "return Fail(\"rsa: no luck\");", {"rsa: no luck"}},
    {"HolesForWhatIsNoLiteral",
     "return Fail(\"no prime in \" + std::to_string(n) + \" tries\");",
     {"no prime in <...> tries"}},
    {"PathErrorTextComposite",
     "return Fail(PathErrorText(\"open\", name, \"is a directory\"));",
     {"open <...>: is a directory"}},
    {"PathErrorTextWithSystemText",
     "return {PathErrorText(\"mkdir\", path, ENOTDIR)};",
     {"mkdir <...>: <...>"}},
    {"ConstantPerHost",
     "#if defined(__linux__)\nconstexpr const char* kCall = \"getrandom\";\n#else\n"
     "constexpr const char* kCall = \"getentropy\";\n#endif\n"
     "Result<> R() { return Fail(std::string(kCall) + \": \" + ErrnoText(errno)); }",
     {"getrandom: <...>", "getentropy: <...>"}},
    {"CallerPrefixOutsideAnySink",
     "error_ = \"CryptAcquireContext: \" + SystemText(::GetLastError());",
     {"CryptAcquireContext: <...>"}},
    {"WarningBuiltByAFunction",
     "inline std::string W() { return \"pairforge: blocked for \" + std::to_string(k.count()) +\n"
     "  \" seconds\\n\"; }",
     {"pairforge: blocked for <...> seconds"}},
    {"FprintfConversionsAreHoles",
     "std::fprintf(stderr, \"pairforge: %s in arithmetic\\n\", what);",
     {"pairforge: <...> in arithmetic"}},
    {"ChineseAndAdjacentLiterals",
     "Print(\"密钥生成成功，\" \"请查看 \" + store + name + \".***.key\");",
     {"密钥生成成功，请查看 <...>.***.key"}},
    {"RawLiteral", "WriteError(R\"(say \"hi\")\");", {"say \"hi\""}},
    {"CommentsAndPreprocessorLinesAreNone",
     "// Fail(\"rsa: not this\")\n#include \"rsa: nor this\"\n/* Print(\"rsa: nor that\") */ int x "
     "= 1;",
     {}},
    {"OtherLiteralsAreNone",
     "const char kExt[] = \".private.key\"; Open(\"RSA PRIVATE KEY\", \"rb\");",
     {}},
    {"ASinkDeclarationIsNone",
     "inline std::unexpected<Error> Fail(std::string message) { return {}; }",
     {}},
    {"AHelperOfItsOwnStandsForItsArguments",
     "result = Fail(Text(\"remove\", entry->kept, removed.error()) + \"; a copy is left as \" + "
     "kept);",
     {"remove<...>; a copy is left as <...>"}},
    {"AChoiceInAGroup",
     "Fail((ok ? Text(\"remove\", p, e) : r.message) + \"; a copy is left\");",
     {"<...>remove<...>; a copy is left"}},
    {"AVariableIsNoConstant",
     "name = \"posix\";\nreturn Fail(\"a copy of \" + name);",
     {"a copy of <...>"}},
    {"NoLetterNoMessage", "return Fail(std::string(\": \") + text);", {}},
    {"UnterminatedRawLiteralRunsToTheEnd", "Print(R\"(rsa: raw", {"rsa: raw"}},
    {"UnterminatedCommentRunsToTheEnd", "int a; /* Fail(\"rsa: x\")", {}},
};

// A row prints as its name, so that its test's name says which row it is and nothing else.
void PrintTo(const FindCase& row, std::ostream* os) { *os << row.name; }

class FindMessagesTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindMessagesTest, FindsWhatTheRuleSays) {
  std::vector<std::string> got;
  for (const auto& m : FindMessages({{"x.cpp", GetParam().source}})) got.push_back(m.Shown());
  EXPECT_EQ(got, GetParam().want);
}

// The lambda puts the row's name in place of an index, giving
// Rule/FindMessagesTest.FindsWhatTheRuleSays/FailLiteral, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Rule, FindMessagesTest, testing::ValuesIn(kFindCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FindMessages, GivesTheLineOfTheMessage) {
  const auto found =
      FindMessages({{"a.cpp", "int a;\n/* two\nlines */\nvoid F() { Print(\"x: y\"); }\n"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "a.cpp");
  EXPECT_EQ(found[0].line, 4);
}

struct NamesCase {
  const char* name;
  // Must hold exactly one message: the test stops if it finds none or several.
  const char* source;
  const char* entry;
  bool names;
};

// A message may match just part of an entry: "found in <...> candidates" is named by "rsa: no
// prime pair found in 32768 candidates". Order counts, though: in "b then a: x" no "b" follows "a:
// ", so TextsOutOfOrder is false.
const NamesCase kNamesCases[] = {
    {"HoleStandsForAPath", "Fail(PathErrorText(\"open\", p, \"is a directory\"));",
     "open <...>.private.key: is a directory (or .public.key)", true},
    {"BlanksCountAsOne", "Fail(\"rsa: no prime pair\");", "rsa:   no\nprime pair", true},
    {"NumberInPlaceOfAHole", "Fail(\"found in \" + std::to_string(n) + \" candidates\");",
     "rsa: no prime pair found in 32768 candidates", true},
    {"OtherOperation", "Fail(PathErrorText(\"read\", p, e));", "open <...>: <message>", false},
    {"TextsOutOfOrder", "Fail(\"a: \" + x + \"b\");", "b then a: x", false},
    {"RegexCharactersAreText", "Fail(\"rsa: (minimum \" + m + \")\");", "rsa: (minimum 512)", true},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NamesCase.
void PrintTo(const NamesCase& row, std::ostream* os) { *os << row.name; }

class NamesTest : public testing::TestWithParam<NamesCase> {};

TEST_P(NamesTest, MatchesTextsInOrderWithHoles) {
  const auto found = FindMessages({{"x.cpp", GetParam().source}});
  // Ends the test before found[0] would read from an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Names(found[0], GetParam().entry), GetParam().names) << found[0].Shown();
}

INSTANTIATE_TEST_SUITE_P(Match, NamesTest, testing::ValuesIn(kNamesCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TableFirstCells, TakesTheRowsOfTheSectionOnly) {
  const char* markdown =
      "## Usage\n\n| a | b |\n|---|---|\n| `usage` | x |\n\n"
      "## Troubleshooting\n\n| The line ends in | What |\n|---|---|\n| `open <...>: x` (or `y`) | "
      "z |\n"
      "| `a \\| b` | w |\n\ntext\n\n| reader | says |\n|---|---|\n| `wrong tag` | v |\n\n## "
      "Next\n| n | m |\n";
  // Both tables of the section count, each without its header and separator rows. Backticks are
  // removed, and the escaped bar in `a \| b` becomes a plain one instead of ending the cell.
  const std::vector<std::string> want = {"open <...>: x (or y)", "a | b", "wrong tag"};
  EXPECT_EQ(TableFirstCells(markdown, "Troubleshooting"), want);
}

TEST(ManSectionTags, TakesTheTagsAboveABody) {
  const char* rendered =
      "NAME\n       x\n\nDIAGNOSTICS\n       Each run writes one line.\n\n       first tag\n       "
      "second tag\n"
      "              Body of both.\n\n       third tag\n              Body.\n\n       A closing "
      "paragraph.\n\n"
      "EXAMPLES\n       not a tag\n              body\n";
  // A tag is a line with a deeper-indented line below it, directly or after further tags, so
  // "second tag" shares its body with "first tag". The opening and closing paragraphs have the
  // tags' indentation but no body, so they are left out.
  const std::vector<std::string> want = {"first tag", "second tag", "third tag"};
  EXPECT_EQ(ManSectionTags(rendered, "DIAGNOSTICS"), want);
}

TEST(TextSectionTags, TakesTheLinesAboveAnIndentedBodyInTheSectionOnly) {
  const char* text =
      "Intro\n-----\n\nnot a tag\n    body\n\n\nWhen it fails\n-------------\n\nThe line "
      "then:\n\nfirst tag\nsecond tag\n    Body of both.\n\nthird tag\n    Body.\n\nA "
      "closing paragraph.\n\n\nNext\n----\n\nnot a tag either\n    body\n";
  // Here the dashes under a title mark the section. "The line then:" is followed by a blank line,
  // not by a body, and the tagged lines under Intro and Next lie outside the section.
  const std::vector<std::string> want = {"first tag", "second tag", "third tag"};
  EXPECT_EQ(TextSectionTags(text, "When it fails"), want);
}

}  // namespace
}  // namespace docs
