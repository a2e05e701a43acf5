#pragma once

// A case's own tree on the host: making it, reading it back, and the texts that name places in
// it.

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

/// The whole contents of `path`; empty when it cannot be read.
std::string ReadFile(const fs::path& path);

/// Writes `contents` to `path`, making its missing parents first.
void WriteFile(const fs::path& path, const std::string& contents);

/// The permission bits of `path` (following links); 0 when it cannot be looked at.
unsigned ModeOf(const fs::path& path);

/// `mode` as four octal digits, such as "0644", for messages that compare modes.
std::string Octal(unsigned mode);

/// Every entry below `root`, relative to it; directories end with a slash.
std::set<std::string> ListTree(const fs::path& root);

/// The regular files named *.key below `root`, relative to it.
std::set<std::string> KeyFilesIn(const fs::path& root);

/// Whether a go.mod stands in a directory above `root`. The tool looks upward for one, so it
/// would decide the answer of a case that expects to fall back to the program's own directory.
bool GoModAbove(const fs::path& root);

/// `text` with every placeholder (such as "{t}") replaced by its value.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values);

/// `text` with "{t}" replaced by `root`.
std::string Expand(const std::string& text, const fs::path& root);

/// No run may leave a key store at the top of the host's file system, which is where an empty
/// project path would put it. Runs as root are confined where the host allows it; this catches
/// what confinement could not stop, as a failure of the test that holds the guard.
class HostGuard {
 public:
  HostGuard();
  ~HostGuard();
  HostGuard(const HostGuard&) = delete;
  HostGuard& operator=(const HostGuard&) = delete;

 private:
  bool existed_;
};

}  // namespace e2e
