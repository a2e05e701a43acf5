#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::fs {

/// The current working directory, absolute. Fails with the system's message alone.
Result<std::string> Getwd();

/// True when a status query on `path` succeeds; any failure (absent, no access) is false.
bool Exists(std::string_view path);

/// Creates `dir` and every missing parent, outermost first. An existing directory is success.
/// When `dir` or one of its parents is something other than a directory, nothing is created
/// and the error reads "mkdir <that path>: not a directory". New directories get 0777 under the
/// umask. A creation that loses a race to another creator of the same directory succeeds. Any
/// depth is taken without recursion: a path too long for the system fails with the system's
/// error for the first directory that is too long, once those above it are made.
Result<> MkdirAll(std::string_view dir);

}  // namespace platform::fs
