/*
 * Turns a case file into rows and runs one row against a host. ParseSuccessCases feeds CaseParser
 * line by line; the first field opens a row, later ones fill it, and a blank line, a group line or
 * Finish closes it. The first fault ends the parse, and LoadSuccessCases turns it into an abort.
 * RunSuccessCase builds the row's tree, starts the program through the host's callbacks and
 * compares the key files found with those expected.
 */
#include "tests/support/success_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "tests/support/log_line.h"
#include "tests/support/temp_tree.h"

namespace e2e {
namespace {

using Text = std::string SuccessCase::*;
using List = std::vector<std::string> SuccessCase::*;

// The keys that take one value, and those that take one line per entry. Constants, so that a
// suite may read its rows at any moment of the program's start.
constexpr std::array<std::pair<std::string_view, Text>, 7> kTextKeys = {{
    {"name", &SuccessCase::name},
    {"program", &SuccessCase::program},
    {"invoked", &SuccessCase::invoked},
    {"cwd", &SuccessCase::cwd},
    {"keyName", &SuccessCase::keyName},
    {"shown", &SuccessCase::shown},
    {"keyStore", &SuccessCase::keyStore},
}};
constexpr std::array<std::pair<std::string_view, List>, 3> kListKeys = {{
    {"dirs", &SuccessCase::dirs},
    {"files", &SuccessCase::files},
    {"env", &SuccessCase::env},
}};

// Gives the table's end for an unknown key, which callers must check before using the member
// pointer.
template <typename Keys>
auto Find(const Keys& keys, std::string_view key) {
  return std::ranges::find(keys, key, &Keys::value_type::first);
}

// Reads a case file line by line; each step gives the fault, if any, as `where:line: what`.
class CaseParser {
 public:
  explicit CaseParser(const std::string& where) : where_(where) {}

  std::optional<std::string> Line(std::string_view line) {
    ++number_;
    // Tested before anything else, so a CR is a fault even in a comment or on an otherwise blank
    // line.
    if (line.find('\r') != std::string_view::npos) return Fault(number_, "a CR in the line");
    // Close does nothing when no row is open, so several blank lines in a row are harmless.
    if (line.empty()) return Close();
    if (line.front() == '#') return std::nullopt;
    // The size check keeps `[]` from naming an empty group; it falls through to the `key: value`
    // fault.
    if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
      if (auto fault = Close()) return fault;
      group_ = line.substr(1, line.size() - 2);
      return std::nullopt;
    }
    std::string_view key;
    std::string_view value;
    // Only the first ": " splits, so a value may hold more of them. This branch precedes the one
    // for `key:`, so a value may also end in a colon.
    if (const auto colon = line.find(": "); colon != std::string_view::npos) {
      key = line.substr(0, colon);
      value = line.substr(colon + 2);
    } else if (line.back() == ':') {
      key = line.substr(0, line.size() - 1);
    } else {
      return Fault(number_, "not `key: value`: " + std::string(line));
    }
    return Field(key, value);
  }

  // Ends the last row; gives the rows or the first fault.
  std::expected<std::vector<SuccessCase>, std::string> Finish() && {
    if (auto fault = Close()) return std::unexpected(*fault);
    return std::move(rows_);
  }

 private:
  std::string Fault(int line, const std::string& what) const {
    return where_ + ":" + std::to_string(line) + ": " + what;
  }

  std::optional<std::string> Field(std::string_view key, std::string_view value) {
    // Whichever key comes first opens the row, so `name` need not lead. The line is kept because a
    // missing name is noticed only at the close.
    if (!open_) {
      if (group_.empty()) return Fault(number_, "a row before any [group]");
      open_.emplace();
      open_->group = group_;
      openedAt_ = number_;
      given_.clear();
    }
    // List keys return before given_ is consulted, which is what lets them repeat.
    if (const auto list = Find(kListKeys, key); list != kListKeys.end()) {
      ((*open_).*(list->second)).emplace_back(value);
      return std::nullopt;
    }
    const auto text = Find(kTextKeys, key);
    // fallsBack is a bool and stands in neither table, so it passes here and is handled after the
    // check for a second value.
    if (text == kTextKeys.end() && key != "fallsBack") {
      return Fault(number_, "unknown key `" + std::string(key) + "`");
    }
    if (!given_.emplace(key).second) {
      return Fault(number_, "a second `" + std::string(key) + "` in the row");
    }
    if (text == kTextKeys.end()) {
      if (value != "true" && value != "false") {
        return Fault(number_, "fallsBack is true or false, not `" + std::string(value) + "`");
      }
      open_->fallsBack = value == "true";
      return std::nullopt;
    }
    (*open_).*(text->second) = value;
    if (key == "name") {
      if (value.empty()) return Fault(number_, "an empty name");
      // names_ is never cleared, unlike given_, so a name must be unique across all groups of the
      // file.
      if (!names_.emplace(value).second) {
        return Fault(number_, "the name `" + std::string(value) + "` stands twice");
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> Close() {
    if (!open_) return std::nullopt;
    if (!given_.contains("name")) return Fault(openedAt_, "a row with no name");
    rows_.push_back(std::move(*open_));
    // Moving from the optional's value leaves it engaged; without the reset the next field would
    // land in the moved-from row.
    open_.reset();
    return std::nullopt;
  }

  // A reference, so the caller's string must outlive the parser.
  const std::string& where_;
  int number_ = 0;
  std::string group_;
  std::optional<SuccessCase> open_;
  int openedAt_ = 0;
  std::set<std::string, std::less<>> given_;
  std::set<std::string, std::less<>> names_;
  std::vector<SuccessCase> rows_;
};

[[noreturn]] void FailLoading(const std::string& what) {
  std::fprintf(stderr, "bad case file: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

std::expected<std::vector<SuccessCase>, std::string> ParseSuccessCases(std::string_view text,
                                                                       const std::string& where) {
  CaseParser parser(where);
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto fault = parser.Line(text.substr(0, end))) return std::unexpected(*fault);
    // The last line needs no newline: for "a\nb" the second search gives npos, substr takes the
    // rest, and the text is then emptied. A final newline adds no extra line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return std::move(parser).Finish();
}

std::vector<SuccessCase> LoadSuccessCases(const std::string& path, const std::string& group) {
  // Binary mode keeps a CR in the text on Windows too, so that the parser can report it.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) FailLoading(path + ": can't be opened");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) FailLoading(path + ": can't be read");
  auto rows = ParseSuccessCases(text, path);
  // The whole file is parsed before picking, so a fault in another group stops this suite as well.
  if (!rows) FailLoading(rows.error());
  std::vector<SuccessCase> picked;
  for (SuccessCase& row : *rows) {
    if (row.group == group) picked.push_back(std::move(row));
  }
  if (picked.empty()) FailLoading(path + ": no rows in [" + group + "]");
  return picked;
}

void RunSuccessCase(const SuccessCase& c, const SuccessHost& host) {
  const fs::path& root = host.root;
  // GTEST_SKIP returns from the function, so a skipped row creates nothing.
  if (c.fallsBack && GoModAbove(root)) GTEST_SKIP() << "a go.mod above " << root;
  for (const std::string& dir : c.dirs) fs::create_directories(root / dir);
  for (const std::string& file : c.files) WriteFile(root / file, "");
  const fs::path program = host.install(c.program);
  Invocation invocation = host.invoke(program, host.expand(c.invoked), c.keyName);
  // Replaces whatever directory the host's invoke chose; the row's variables are added after the
  // host's own.
  invocation.cwd = (root / c.cwd).string();
  for (const std::string& var : c.env) invocation.env.push_back(host.expand(var));

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(host.expand(c.shown), c.keyName));
  const std::string stem = c.keyStore + "/" + c.keyName;
  // Comparing the whole set also catches a key file written elsewhere in the tree. With keyStore
  // `p/static` and keyName `api`, it expects `p/static/api.private.key` and
  // `p/static/api.public.key`.
  EXPECT_EQ(KeyFilesIn(root), (std::set<std::string>{stem + ".private.key", stem + ".public.key"}));
  const std::string publicText = ReadFile(root / (stem + ".public.key"));
  const std::string privateText = ReadFile(root / (stem + ".private.key"));
  EXPECT_EQ(publicText.size(), 459u);
  EXPECT_EQ(privateText.find('\r'), std::string::npos);
  EXPECT_EQ(publicText.find('\r'), std::string::npos);
}

}  // namespace e2e
