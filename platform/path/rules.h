#pragma once

// A host's rules of path text as one row of plain functions and values. Every row is pure text,
// compiled and usable on every host, so that code written against a row (the project path's
// resolution, directory creation, the fuzzers) is checked under any host's rules anywhere.
//
// Where path text lives:
//   platform/path/rules.h        the row, every host's row, and HostRules()
//   platform/path/text.h         each host's rules as plain functions on strings
//   platform/path/posix.cpp      those of POSIX, and kPosixRules
//   platform/path/windows.cpp    those of Windows, and kWindowsRules
//   platform/path/rows.cmake     the row files, which the fuzzers build too
//   platform/path/abs.h          the absolute form against the working directory
//   platform/posix/host_rules.cpp, platform/windows/host_rules.cpp
//                                HostRules(): the running host's row, with the part of it that
//                                asks the system (Windows's case folding)
//   utils/path.h                 the project path, worked out over a row
// A rule of one host alone (on macOS, say, names compared without regard to case) is a row of
// its own here, listed in kAllHostRules and rows.cmake, and a host_rules.cpp of that host
// (platform/macos/, picked in platform/CMakeLists.txt) that returns it.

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
  /// The length of the directory part of `path` as written, the last separator included: the
  /// volume name and everything up to the last separator after it; 0 for a bare name.
  std::size_t (*dirLength)(std::string_view path);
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
  /// Whether the last element of `path` names a device that the host keeps in every directory
  /// (Windows's NUL or COM1, with any extension), whatever is there on disk.
  bool (*namesADevice)(std::string_view path);
  /// Whether `path` names a stream of another file rather than a file (on NTFS "a:b" is the
  /// stream "b" of the file "a").
  bool (*namesAStream)(std::string_view path);
  /// Whether the volume in front of `path` is a device rather than a drive or a share: in
  /// Windows' device namespace every name but a drive's or a share's ("\\\\.\\pipe",
  /// "\\\\?\\Volume{...}", "\\\\.\\COM1"), on which no directory of a file system lies.
  bool (*onADevice)(std::string_view path);
};

/// "/" alone separates; no volume names; ":" splits lists, without quoting; names are
/// case-sensitive.
extern const PathRules kPosixRules;

/// "\" and "/" separate; drive letters (also as "\\.\C:" or "\\?\C:"), server shares (also as
/// "\\?\UNC\server\share") and the devices of the device namespace are volume names; ";" splits
/// lists,
/// with double quotes; names are compared lower-cased, here by the simple mapping of ASCII
/// letters alone (the host's own row lower-cases through the system).
extern const PathRules kWindowsRules;

/// Every host's row, for code and tests that hold for all of them.
inline const PathRules* const kAllHostRules[] = {&kPosixRules, &kWindowsRules};

/// The rules of the host the program runs on.
const PathRules& HostRules();

}  // namespace platform::path
