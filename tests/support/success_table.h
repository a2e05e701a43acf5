#pragma once

// The table of successful runs that each host's end-to-end suite fills with its own rows: where
// the key store lands and what the message names, for a program path, a working directory and
// an environment. The host says how its program is started and what its placeholders mean.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

/// One successful run. Paths are relative to the case's root; texts take the host's
/// placeholders.
struct SuccessCase {
  const char* name = "";
  std::vector<const char*> dirs = {};   // made before the run
  std::vector<const char*> files = {};  // empty files made before the run
  const char* program = "";             // where the copy of the program goes
  const char* invoked = "";             // the program path as invoked (argv[0] natively)
  const char* cwd = "";                 // the working directory
  std::vector<const char*> env = {};
  const char* keyName = "api";
  const char* shown = "";     // the project path the message names
  const char* keyStore = "";  // where both files must land
  bool fallsBack = false;  // the answer is the last resort, which a go.mod above the root changes
};

void PrintTo(const SuccessCase& c, std::ostream* os);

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
