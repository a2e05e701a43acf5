#pragma once

// The table of successful runs that each host's end-to-end suite fills with its own rows: where
// the key store lands and what the message names, for a program path, a working directory and
// an environment. The host says how its program is started and what its placeholders mean.
//
// The rows are data, kept in a case file beside each suite and read when the suite starts:
//
//   # the group of rows that follow, which names the instantiation
//   [ProjectPath]
//
//   # a comment stands above the row it speaks of
//   name: GoModInAnAncestor
//   files: proj/go.mod
//   env: GOPATH={t}/other:{t}/gp
//   fallsBack: true
//
// A row is a block of `key: value` lines; blank lines end it. The value is everything after the
// first ": ", exactly as written (blanks, quotes, backslashes, semicolons, UTF-8), and a line that
// is just `key:` gives the empty value. `dirs`, `files` and `env` take one line per entry, in
// order; any other key stands at most once, and a key left out keeps the default below.
// `fallsBack` is `true` or `false`. Lines that begin with `#` are comments. A line `[Group]`
// starts the group that the rows after it belong to.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

/// One successful run. Paths are relative to the case's root; texts take the host's
/// placeholders.
struct SuccessCase {
  std::string group;               // the case file's group the row stands in
  std::string name;                // the row's test name, unique in its file
  std::vector<std::string> dirs;   // made before the run
  std::vector<std::string> files;  // empty files made before the run
  std::string program;             // where the copy of the program goes
  std::string invoked;             // the program path as invoked (argv[0] natively)
  std::string cwd;                 // the working directory
  std::vector<std::string> env;
  std::string keyName = "api";
  std::string shown;       // the project path the message names
  std::string keyStore;    // where both files must land
  bool fallsBack = false;  // the answer is the last resort, which a go.mod above the root changes
};

void PrintTo(const SuccessCase& c, std::ostream* os);

/// The rows of a case file's text, in file order, or the first fault as `where:line: what`.
/// Faults: an unknown key, a line that is neither `key: value`, `key:`, a comment nor a group,
/// a second value for a key that takes one, a `fallsBack` other than true or false, a row with
/// no name or outside any group, a name used twice, a CR in the text.
std::expected<std::vector<SuccessCase>, std::string> ParseSuccessCases(std::string_view text,
                                                                       const std::string& where);

/// The rows of `group` in the case file at `path`, in file order. A file that can't be read or
/// parsed, or a group with no rows, ends the process with the fault on stderr: the suite's tests
/// are made from these rows when it starts, so listing the tests fails rather than losing rows.
std::vector<SuccessCase> LoadSuccessCases(const std::string& path, const std::string& group);

/// What a host's fixture lends the table's runner.
struct SuccessHost {
  std::filesystem::path root;  // the case's own tree
  // Puts a copy of the program at root/relative and gives its path.
  std::function<std::filesystem::path(const std::string& relative)> install;
  // A case's text with the host's placeholders filled in.
  std::function<std::string(const std::string& text)> expand;
  // The run of the installed `program`, told it is `invoked`, with one argument `keyName`.
  std::function<Invocation(const std::filesystem::path& program, const std::string& invoked,
                           const std::string& keyName)>
      invoke;
};

/// Makes the row's tree, runs the program, and checks that the run logged the row's message
/// alone and left exactly the pair in the row's key store: a 459-byte public key, and no CR in
/// either file. Skips a row that falls back when a go.mod above the root would decide it.
void RunSuccessCase(const SuccessCase& c, const SuccessHost& host);

}  // namespace e2e
