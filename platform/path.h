#pragma once

// Path text services under the rules of the host the program runs on (HostRules()).

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path_rules.h"

namespace platform::path {

/// Directory part of `path`: everything up to and including the last separator, cleaned,
/// with any volume name kept in front. A root is its own directory part; text without a
/// separator gives ".".
std::string Dir(std::string_view path);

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

/// Splits a search-path list such as GOPATH by the host's list rules. Empty text gives no
/// entries; empty entries are kept for the caller to judge.
std::vector<std::string> SplitList(std::string_view list);

/// The form in which the host compares file names: the text itself where names are
/// case-sensitive, its lower-case form where they are not.
std::string FoldCase(std::string_view text);

/// The text with the host's separators written as "/"; unchanged where "/" is the only one.
std::string ToSlash(std::string_view text);

}  // namespace platform::path
