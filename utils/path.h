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

}  // namespace utils
