#pragma once

// The absolute form of a path, under the host's rules (HostRules()) or a given row. The other
// text rules are the row's own functions.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path/rules.h"

namespace platform::path {

/// `path` resolved against the current working directory and cleaned; empty text stands for
/// the working directory. Fails with the system's message alone when the working directory
/// can't be read.
Result<std::string> Abs(std::string_view path);

/// `path` in absolute form under `rules`: its clean form when it is absolute already, else taken
/// against the working directory that `getwd()` gives (a Result<std::string>), which is asked
/// only then and whose failure is handed back unchanged.
template <class Getwd>
Result<std::string> Abs(const PathRules& rules, std::string_view path, Getwd&& getwd) {
  if (rules.isAbs(path)) return rules.clean(path);
  Result<std::string> cwd = getwd();
  if (!cwd) return std::unexpected(cwd.error());
  return rules.absFrom(*cwd, path);
}

}  // namespace platform::path
