#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

/// Files written whole beside the names they will take, and then put in place together: until
/// Commit succeeds every file of those names stays as it was, and an object destroyed without
/// Commit removes what it staged. A console interrupt that ends the process removes the staged
/// files too. A file may be staged at most once per object.
///
/// Objects that stage into one directory take turns: the first Stage into a directory (that of
/// the path as given, not of a link's target) waits for an exclusive lock on it, held until the
/// object is destroyed, so after Commit's renames and flush. The system frees it when the
/// process dies. Where the directory can't be locked, the object goes on without the lock.
class StagedFiles {
 public:
  StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  /// Writes all of `contents` to a new temporary file in the directory of the file that `path`
  /// names (the target of a symbolic link, the link itself staying as it is) and flushes it to
  /// disk. A new file is created with `perm` under the umask; an existing one is replaced with a
  /// file of its own mode (less any group and other bits when `perm` grants none: a secret), and
  /// of its owner and group where the process may set them (on a file system that keeps no
  /// modes, FAT say, the new file stays as it was made: 0600 under the umask). Refused before
  /// anything is written: an existing file the caller may not write ("open <path>: permission
  /// denied", as the system words it), a directory ("open <path>: is a directory") and anything
  /// else that is not a regular file ("open <path>: not a regular file"), and a file staged already
  /// by this object under another name, through a link or a hard link ("open <path>: same file as
  /// <other path>", both as given). Errors read
  /// "open|write|sync|close <path>: <text>", always with `path` as given; a write that stops
  /// short without a system error reads "short write". On failure nothing of this file is left.
  Result<> Stage(std::string_view path, std::string_view contents, unsigned perm);

  /// Puts every staged file in place, in the order staged, with console interrupts held off
  /// until all are, so that an interrupt ends the process before the first or after the last.
  /// Then the directories are flushed. A failing rename reads "rename <path>: <text>"; the
  /// files already put in place then get their old contents back (where the file system can
  /// keep a second name for them, or a copy), and what was staged is removed. When no second
  /// name and no copy can be made, nothing is renamed. A failing flush of a directory comes
  /// after every file is in place, which it does not undo: "sync <directory>/: <text>".
  Result<> Commit();

 private:
  struct Entry;
  void Discard();
  std::vector<std::unique_ptr<Entry>> entries_;
};

/// Writes one file the way StagedFiles does: Stage followed by Commit.
inline Result<> WriteFile(std::string_view path, std::string_view contents, unsigned perm) {
  StagedFiles files;
  if (auto staged = files.Stage(path, contents, perm); !staged) return staged;
  return files.Commit();
}

}  // namespace platform::fs
