#pragma once

// Running the tool built for this host: the invocation a case starts from, the fixture that
// gives each case its own tree, and what root must give up to see permissions bite.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/temp_tree.h"

namespace e2e {

using testing_support::ScopedTempDir;

/// `executable` run with exactly `argv` in `root`, which is all it may write below: only what
/// the tool needs in its environment, plus the sanitizers' settings when the suite runs under
/// them.
Invocation MakeInvocation(const fs::path& root, const fs::path& executable,
                          std::vector<std::string> argv);

/// Root passes every permission check, so cases about permissions run the program as nobody
/// when we are root, after handing the case's tree (already made) to nobody, and as ourselves
/// otherwise. Gives why that is impossible, or "".
std::string RunWithoutPrivileges(Invocation& invocation, const fs::path& root);

/// True once the process has a handler of its own for `sig`: from then on the program, not the
/// loader, decides what the signal does.
bool CatchesSignal(pid_t pid, int sig);

/// Why the cases that wait for CatchesSignal are left out under emulation.
inline constexpr char kNoHandlerToSee[] =
    "qemu catches every signal itself from its start and keeps the program's handlers to itself, "
    "so nothing shows when the program's own handler is in place";

/// A case's own temporary tree, and copies of a native program put into it.
class NativeTreeTest : public testing::Test {
 protected:
  explicit NativeTreeTest(fs::path tool) : tool_(std::move(tool)) {}

  const fs::path& Root() const { return tmp_.path(); }

  /// A copy of the suite's program at root/relative, so that argv[0] names a real program file.
  fs::path Install(const std::string& relative) const { return Install(relative, tool_); }
  /// The same with another program, such as a test copy of the tool.
  fs::path Install(const std::string& relative, const fs::path& from) const;

  /// The usual project: <root>/proj with a go.mod, the program in its bin directory.
  fs::path Project() const { return Root() / "proj"; }
  fs::path KeyStore() const { return Project() / "static" / "keystore"; }
  /// Makes the usual project and the run of its program with `args` after argv[0].
  Invocation InProject(std::vector<std::string> args) const {
    return InProject(std::move(args), tool_);
  }
  Invocation InProject(std::vector<std::string> args, const fs::path& from) const;

 private:
  HostGuard guard_;
  ScopedTempDir tmp_;
  fs::path tool_;
};

/// The fixture for the program at `Tool`, which each test file names with a constant of its
/// own: `constexpr char kTool[] = ...; using PairforgeTest = NativeToolTest<kTool>;`.
template <const char* Tool>
class NativeToolTest : public NativeTreeTest {
 protected:
  NativeToolTest() : NativeTreeTest(Tool) {}
};

}  // namespace e2e
