/*
 * Prepares a native run: which program, with what arguments and environment, as whom. Install puts
 * an executable copy in the case's tree, and InProject adds the go.mod and passes that copy to
 * MakeInvocation. RunWithoutPrivileges edits a finished invocation and changes owners only of what
 * exists at that moment, so files added later stay root's.
 */
#include "tests/support/native_run.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace e2e {

Invocation MakeInvocation(const fs::path& root, const fs::path& executable,
                          std::vector<std::string> argv) {
  Invocation invocation;
  invocation.executable = executable.string();
  invocation.argv = std::move(argv);
  invocation.env = {"PATH=/usr/bin:/bin"};
  // A variable that is unset here is left out, not passed on as an empty one.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      invocation.env.push_back(std::string(name) + "=" + value);
  }
  invocation.cwd = root.string();
  invocation.writableRoot = root.string();
  return invocation;
}

std::string RunWithoutPrivileges(Invocation& invocation, const fs::path& root) {
  if (::geteuid() != 0) return "";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "running as root, and there is no user nobody to run as";
  invocation.identity = Identity{nobody->pw_uid, nobody->pw_gid};
  // The iterator yields only what lies below root, so root is listed by hand.
  std::vector<fs::path> tree = {root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) tree.push_back(entry.path());
  for (const fs::path& path : tree) {
    // lchown changes a link itself, not its target, so a link out of the tree leaves the host's
    // file alone.
    if (::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      return "chown " + path.string() + ": " + std::strerror(errno);
    }
  }
  return "";
}

bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      // The mask is hexadecimal with signal n at bit n - 1: for SIGTERM, 15, a mask of 4000
      // shifted right by 14 gives 1.
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  // Also the answer for a process that is gone, as its status file can't be opened.
  return false;
}

fs::path NativeTreeTest::Install(const std::string& relative, const fs::path& from) const {
  const fs::path target = Root() / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

Invocation NativeTreeTest::InProject(std::vector<std::string> args, const fs::path& from) const {
  WriteFile(Project() / "go.mod", "module example.com/proj\n");
  const fs::path program = Install("proj/bin/pairforge", from);
  args.insert(args.begin(), program.string());
  return MakeInvocation(Root(), program, std::move(args));
}

}  // namespace e2e
