#pragma once

// A host's rules of path text as one row of plain functions and values. Both rows are pure text,
// compiled and usable on every host, so that code written against a row (the project path's
// resolution, directory creation, the fuzzers) is checked under either host's rules anywhere.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::path {

struct PathRules {
  /// For messages: "posix" or "windows".
  const char* name;
  bool (*isSeparator)(char);
  /// The length of the volume name in front of a path (a drive letter, a server and share).
  std::size_t (*volumeLength)(std::string_view path);
  std::string (*clean)(std::string_view path);
  /// Everything up to and including the last separator, cleaned, the volume name kept in front.
  std::string (*dir)(std::string_view path);
  bool (*isAbs)(std::string_view path);
  /// The absolute form of `path` against the absolute working directory `cwd`, cleaned.
  std::string (*absFrom)(std::string_view cwd, std::string_view path);
  /// Splits a search-path list such as GOPATH; empty text gives no entries, empty entries stay.
  std::vector<std::string> (*splitList)(std::string_view list);
  char listSeparator;
  /// Toggles quoting in a list and is dropped from its entries; '\0' for none.
  char quote;
  /// The form in which file names are compared: the text itself where names are case-sensitive,
  /// its lower-case form where they are not.
  std::string (*foldCase)(std::string_view text);
  /// The text with the separators written as "/", as the project path's fallback gives it.
  std::string (*toSlash)(std::string_view text);
};

/// "/" alone separates; no volume names; ":" splits lists, without quoting; names are
/// case-sensitive.
extern const PathRules kPosixRules;

/// "\" and "/" separate; drive letters and server shares are volume names; ";" splits lists,
/// with double quotes; names are compared lower-cased, here by the simple mapping of ASCII
/// letters alone (the host's own row lower-cases through the system).
extern const PathRules kWindowsRules;

/// Every host's row, for code and tests that hold for all of them.
inline const PathRules* const kAllHostRules[] = {&kPosixRules, &kWindowsRules};

/// The rules of the host the program runs on.
const PathRules& HostRules();

}  // namespace platform::path
