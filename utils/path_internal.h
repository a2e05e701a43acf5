#pragma once

// The project path's resolution with what it reads from outside handed in, so that a test can
// run it under either host's rules on facts made of data. Only path.cpp and its tests use this.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path/rules.h"

namespace utils {

/// What resolving the project path reads from outside: the real process, or a test's stand-in.
class ProjectSources {
 public:
  virtual ~ProjectSources() = default;
  /// The first entry of the argument list, as invoked.
  virtual std::string ProgramPath() const = 0;
  virtual std::string Getenv(std::string_view name) const = 0;
  /// The absolute working directory; asked only when a relative path is made absolute.
  virtual platform::Result<std::string> Getwd() const = 0;
  virtual bool Exists(std::string_view path) const = 0;
};

/// ProjectPath's rules under `rules`, reading through `sources` and holding the answer in
/// `held` instead of the package's own variable.
std::string ProjectPath(std::string& held, const platform::path::PathRules& rules,
                        const ProjectSources& sources);

}  // namespace utils
