#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::command_line {
namespace {

using List = std::vector<std::wstring>;

struct Case {
  const char* name;
  const wchar_t* line;
  List want;
};

// Microsoft's documented cases (its table of C command lines, after a program name, and the
// rules CommandLineToArgvW states for backslashes and blanks), and what CommandLineToArgvW
// does beyond them: the program name's own rule, and two quotes inside a quoted part.
const Case kCases[] = {
    // The documented table.
    {"quoted argument", L"pf.exe \"abc\" d e", {L"pf.exe", L"abc", L"d", L"e"}},
    {"backslashes before no quote, quotes inside an argument",
     L"pf.exe a\\\\b d\"e f\"g h",
     {L"pf.exe", L"a\\\\b", L"de fg", L"h"}},
    {"three backslashes and a quote", L"pf.exe a\\\\\\\"b c d", {L"pf.exe", L"a\\\"b", L"c", L"d"}},
    {"four backslashes and a quote",
     L"pf.exe a\\\\\\\\\"b c\" d e",
     {L"pf.exe", L"a\\\\b c", L"d", L"e"}},
    // The C runtime's documented argv makes this one argument, ab" c d: a doubled quote keeps
    // its part open there.
    {"doubled quote closes its part", L"pf.exe a\"b\"\" c d", {L"pf.exe", L"ab\"", L"c", L"d"}},

    // Backslashes.
    {"backslashes before no quote stay",
     L"pf.exe C:\\dir\\ a\\\\\\b",
     {L"pf.exe", L"C:\\dir\\", L"a\\\\\\b"}},
    {"backslashes at the end stay", L"pf.exe a\\\\", {L"pf.exe", L"a\\\\"}},
    {"a quoted directory ending in a doubled backslash",
     L"pf.exe \"C:\\My Dir\\\\\" x",
     {L"pf.exe", L"C:\\My Dir\\", L"x"}},
    {"a quoted directory ending in one backslash keeps its part open",
     L"pf.exe \"C:\\My Dir\\\" x",
     {L"pf.exe", L"C:\\My Dir\" x"}},
    {"one backslash and a quote", L"pf.exe \\\"", {L"pf.exe", L"\""}},

    // Quotes.
    {"doubled quote inside a part", L"pf.exe \"a\"\"b\"", {L"pf.exe", L"a\"b"}},
    {"a quote after a doubled one opens a part again",
     L"pf.exe \"a\"\"\" b",
     {L"pf.exe", L"a\" b"}},
    {"four quotes", L"pf.exe \"\"\"\"", {L"pf.exe", L"\""}},
    {"two quotes inside an argument", L"pf.exe a\"\"b", {L"pf.exe", L"ab"}},
    {"empty argument", L"pf.exe \"\"", {L"pf.exe", L""}},
    {"two empty arguments", L"pf.exe \"\" \"\"", {L"pf.exe", L"", L""}},
    {"a part left open runs to the end", L"pf.exe \"a b", {L"pf.exe", L"a b"}},

    // The program name.
    {"program name quoted", L"\"C:\\My Tools\\pf.exe\" api", {L"C:\\My Tools\\pf.exe", L"api"}},
    {"program name knows no backslash escape", L"\"C:\\Tools\\\" api", {L"C:\\Tools\\", L"api"}},
    {"program name's closing quote ends it", L"\"pf.exe\"api", {L"pf.exe", L"api"}},
    {"program name keeps a quote after its start",
     L"C:\\My\"Tools pf\"x api",
     {L"C:\\My\"Tools", L"pfx api"}},
    {"program name's quote left open",
     L"\"C:\\My Tools\\pf.exe api",
     {L"C:\\My Tools\\pf.exe api"}},
    {"program name alone", L"pf.exe", {L"pf.exe"}},
    {"empty quoted program name", L"\"\" api", {L"", L"api"}},
    {"leading blank: empty program name", L" pf.exe api", {L"", L"pf.exe", L"api"}},
    {"leading tab: empty program name", L"\tpf.exe", {L"", L"pf.exe"}},

    // Blanks.
    {"tabs between arguments", L"pf.exe\ta\t \tb", {L"pf.exe", L"a", L"b"}},
    {"blanks after the last argument", L"pf.exe api \t ", {L"pf.exe", L"api"}},
    {"a line feed is no blank", L"pf.exe a\nb c\r", {L"pf.exe", L"a\nb", L"c\r"}},
    {"a vertical tab is no blank", L"pf.exe\va", {L"pf.exe\va"}},
    {"the ideographic space is no blank", L"pf.exe a\u3000b", {L"pf.exe", L"a\u3000b"}},
    {"a character whose low byte is a quote", L"pf.exe \u2222a b", {L"pf.exe", L"\u2222a", L"b"}},
    {"non-ASCII", L"pf.exe \u7B7E\u540D", {L"pf.exe", L"\u7B7E\u540D"}},
};

TEST(WindowsCommandLine, SplitsAsCommandLineToArgvW) {
  for (const auto& c : kCases) EXPECT_EQ(SplitWindows(c.line), c.want) << c.name;
}

TEST(WindowsCommandLine, BlanksOnlyGiveNoEntries) {
  EXPECT_EQ(SplitWindows(L""), List{});
  EXPECT_EQ(SplitWindows(L" "), List{});
  EXPECT_EQ(SplitWindows(L" \t  \t"), List{});
}

}  // namespace
}  // namespace platform::command_line

#if defined(_WIN32)

#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

#include <random>

namespace platform::command_line {
namespace {

// The host's own split, for lines with something other than blanks.
List HostSplit(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr) return {L"<CommandLineToArgvW failed>"};
  List args(argv, argv + argc);
  ::LocalFree(argv);
  return args;
}

TEST(WindowsCommandLine, TheCasesAreTheHostsOwn) {
  for (const auto& c : kCases) EXPECT_EQ(HostSplit(c.line), c.want) << c.name;
}

// Lines drawn from the characters the rules name, each split both ways.
TEST(WindowsCommandLine, AgreesWithTheHostOnDrawnLines) {
  constexpr std::wstring_view kAlphabet = L"a \t\"\\";
  std::mt19937 draw(20261220);
  std::uniform_int_distribution<std::size_t> length(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  int compared = 0;
  int differ = 0;
  while (compared < 20000) {
    std::wstring line(length(draw), L' ');
    for (auto& c : line) c = kAlphabet[pick(draw)];
    if (line.find_first_not_of(L" \t") == std::wstring::npos) continue;
    ++compared;
    const List host = HostSplit(line);
    if (SplitWindows(line) != host && ++differ <= 10) {
      ADD_FAILURE() << "differs from the host on [" << ::testing::PrintToString(line) << "]";
    }
  }
  EXPECT_EQ(differ, 0) << "lines split otherwise than CommandLineToArgvW does";
}

}  // namespace
}  // namespace platform::command_line

#endif
