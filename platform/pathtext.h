#pragma once

// Path text rules as plain functions on strings. They touch nothing outside their arguments,
// so every host compiles and tests them; the host's own choice is made in path.h.

#include <string>
#include <string_view>
#include <vector>

namespace platform::pathtext::posix {

/// The shortest text naming the same path by lexical rules alone: no "." or ".." elements
/// (".." above the root is dropped, leading ".." of a relative path kept), no doubled "/",
/// no trailing "/" except for the root itself. Empty text becomes ".".
std::string Clean(std::string_view path);

/// Everything up to and including the last "/", cleaned: "a/b/" gives "a/b", "a" gives ".",
/// "/" gives "/".
std::string Dir(std::string_view path);

/// True when the path starts at the root.
bool IsAbs(std::string_view path);

/// The absolute form of `path` against the working directory `cwd` (itself absolute), cleaned.
/// Empty `path` stands for `cwd`.
std::string AbsFrom(std::string_view cwd, std::string_view path);

/// Splits a ":"-separated list. Empty text gives no entries; empty entries are kept.
std::vector<std::string> SplitList(std::string_view list);

}  // namespace platform::pathtext::posix
