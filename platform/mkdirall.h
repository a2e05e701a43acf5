#pragma once

// Creating a directory with its missing parents, written once for every host over the few
// calls it needs from a file system, so that a test can stand in for the file system.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path/rules.h"

namespace platform::fs {

/// The file-system calls that directory creation makes, and its one error of its own.
class DirectoryOps {
 public:
  enum class Kind { kMissing, kDirectory, kOther };
  /// Why a directory's names are not on disk, in the system's words: it `cannot` be done at all
  /// (a directory the caller may write but not read, a file system that flushes none), or it
  /// failed.
  struct Unflushed {
    bool cannot = false;
    std::string why;
  };

  /// What `path` names: kMissing whenever a status query on it fails, for whatever reason.
  virtual Kind Stat(const std::string& path) = 0;
  /// Creates the one directory `path`; the error reads "mkdir <path>: <system text>".
  virtual Result<> Mkdir(const std::string& path) = 0;
  /// The error for something other than a directory at `path`, in the host's words.
  virtual Error NotADirectory(const std::string& path) = 0;
  /// Puts the names in the directory `path` ("" is the working directory) on disk; nothing
  /// where that was done.
  virtual std::optional<Unflushed> FlushDirectory(const std::string& path) = 0;
  /// Writes one line of MakeDirs' own, which ends in "\n", to standard error.
  virtual void Warn(std::string_view line) = 0;

 protected:
  ~DirectoryOps() = default;
};

/// Creates `dir` and every missing parent through `ops`, outermost first, as fs::MkdirAll
/// promises, splitting it into directories by the separators and the volume name of `rules` (a
/// volume is never created): an existing directory is success after one status query; a file in the
/// way of `dir` or of a parent gives NotADirectory of that path, and nothing is created; a `dir`
/// on a device (PathRules::onADevice) gives NotADirectory of the device, and nothing is asked of
/// `ops`; a Mkdir that fails while the path has become a directory meanwhile counts as success.
/// Then the directory that holds each new one is flushed, so that the new names last: a failure
/// there reads "sync <that directory>: <system text>", and one that can't be flushed at all is
/// said on a line of its own (CannotFlushLine). Each path handed to `ops` is a prefix of `dir`
/// that ends where an element of it ends (`dir` itself as given), or, to flush, the directory
/// that holds a new one, as a prefix of `dir` ("" for the working directory).
/// Beyond what `ops` costs, time and memory grow with the length of `dir`, not with its square,
/// and the stack not at all, however deep it is.
Result<> MakeDirs(std::string_view dir, const path::PathRules& rules, DirectoryOps& ops);

/// The host's file system, for fs::MkdirAll, which runs MakeDirs over it and the host's rules.
DirectoryOps& HostDirectoryOps();

}  // namespace platform::fs
