#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace utils {

/// The root directory of the project the tool belongs to, worked out on the first call from
/// the program path, GOPATH, GOMOD and the nearest "go.mod" above the program, in that order
/// of precedence after the fallback of the program's own directory. The first non-empty answer
/// is kept for the life of the process; an empty one (the path can't be made absolute) is
/// worked out afresh on each call. Never fails. Not safe for concurrent first calls.
std::string ProjectPath();

/// Creates `dir` (taken against the working directory when relative) and every missing parent.
/// An existing directory is success; a file in the way gives "mkdir <its path>: ...".
platform::Result<> CreatePath(std::string_view dir);

/// True when a status query on `path` succeeds.
bool IsFileOrDirectoryExist(std::string_view path);

/// What resolving the project path reads from outside: the real process, or a test's stand-in.
class ProjectSources {
 public:
  virtual ~ProjectSources() = default;
  /// The first entry of the argument list, as invoked.
  virtual std::string ProgramPath() const = 0;
  virtual std::string Getenv(std::string_view name) const = 0;
  /// The absolute, cleaned form of `path`.
  virtual platform::Result<std::string> Abs(std::string_view path) const = 0;
  virtual bool Exists(std::string_view path) const = 0;
};

/// ProjectPath's rules, holding the answer in `held` instead of the package's own variable.
std::string ProjectPath(std::string& held, const ProjectSources& sources);

}  // namespace utils
