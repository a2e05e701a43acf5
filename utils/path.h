#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace utils {

/// The root directory of the project the tool belongs to, worked out on the first call from the
/// directory of the program as invoked (taken against the working directory). The first rule
/// that applies wins:
///   1. GOPATH: the first non-empty entry of the list that the program's directory begins with,
///      compared as text in the host's case rule.
///   2. GOMOD: the directory of the file it names, made absolute; rules 3 and 4 are then not
///      tried.
///   3. The nearest directory, from the program's directory upward, that holds "go.mod".
///   4. The program's own directory.
/// The first non-empty answer is kept for the life of the process; an empty one (a path that
/// can't be made absolute) is worked out afresh on each call. Never fails. Not safe for
/// concurrent first calls.
std::string ProjectPath();

/// Creates `dir` (taken against the working directory when relative) and every missing parent.
/// An existing directory is success; a file in the way gives "mkdir <its path>: ...".
platform::Result<> CreatePath(std::string_view dir);

/// True when a status query on `path` succeeds.
bool IsFileOrDirectoryExist(std::string_view path);

}  // namespace utils
