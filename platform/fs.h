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

/// Opens `path` for writing (created with `perm` under the umask when absent, truncated when
/// present), writes all of `contents` and closes it. An existing file keeps its mode, except
/// that when `perm` grants nothing to group and others (a secret), such bits of an existing
/// file are cleared before anything is written. Errors read "open|write|close <path>: <text>";
/// a write that stops short without a system error reads "short write". The file is closed on
/// every path; a close failure is reported only after a successful write.
Result<> WriteFile(std::string_view path, std::string_view contents, unsigned perm);

}  // namespace platform::fs
