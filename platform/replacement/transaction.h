#pragma once

// Replacing files by rename, written once for every host over the calls of ops.h: the
// transaction decides everything (locks, leftovers, same-file refusal, keeping the old file, the
// order of renames, the give-back), and the host's side holds system calls and their texts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path/rules.h"
#include "platform/replacement/ops.h"

namespace platform::fs {

/// Files written whole beside the names they will take, and then put in place together: until
/// Commit succeeds every file of those names stays as it was, and an object destroyed without
/// Commit removes what it staged. A console interrupt or another signal that ends the process
/// removes the staged files too. A file may be staged at most once per object.
///
/// Objects that put files into one directory take turns: Commit locks every directory that it
/// renames into (those of the links' targets, where the files are staged), in one order for all
/// runs, until it returns; the system frees the locks when the process dies. A lock that another
/// process holds is waited for without end; after a few seconds one line on standard error says
/// so, and how to find that run. Where a directory can't be locked at all, one line says that,
/// and that runs must then not overlap, and Commit goes on without the lock.
///
/// Every error reads "<op> <path>: <text>", <op> one of open, chmod, read, write, sync, close,
/// rename or remove, <path> the path as the caller gave it (a directory or a kept file where
/// said), and <text> the system's words or one of: "is a directory", "not a regular file",
/// "same file as <other path>", "too many levels of symbolic links", "too many files staged".
/// A write that stops short without a system error reads "short write".
class Replacement {
 public:
  /// Over any `ops` and path `rules`: the host's (StagedFiles), or a model's in tests.
  Replacement(ReplacementOps& ops, const path::PathRules& rules);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  /// Writes all of `contents` to a new, hidden temporary file in the directory of the file that
  /// `path` names (the target of a symbolic link, the link itself staying as it is) and flushes
  /// it to disk. A new file is created with `perm` (under the umask on POSIX; on Windows a `perm`
  /// without the owner's write bit makes it read-only, and one without group and other bits gives
  /// it an access list of the user alone); an existing one is replaced with a file that keeps
  /// what it had: its mode, owner and group where the process may set them (on POSIX), its access
  /// list and attributes (on Windows), less any group and other rights when `perm` grants none (a
  /// secret, which keeps the access list of the user alone that it was made with). On a file
  /// system that keeps none of these (FAT) the new file stays as it was made. Refused before
  /// anything is written: an existing file the caller may not write (open, with the system's
  /// text), on Windows one that is read-only or hidden (the system's words for access denied,
  /// then "(the file is read-only)", "(the file is hidden)" or "(the file is read-only and
  /// hidden)"), a directory, anything else that is not a regular file (a device's name on
  /// Windows too), a stream of another file on Windows (its words for an invalid name), a name
  /// longer than Windows takes ("file name too long: <n> UTF-16 characters, at most 255", and
  /// under Wine "file name too long: <n> bytes in UTF-8, at most 255"), and a
  /// file staged already by this object under another name, through a link or another spelling
  /// of its directory, whether it exists or not yet. On failure nothing of this file is left. A
  /// second hard link of a file staged already is refused by Commit, under the lock, before any
  /// rename: "open <path>: same file as <other path>".
  Result<> Stage(std::string_view path, std::string_view contents, unsigned perm);

  /// Puts every staged file in place, in the order staged, each in one rename, with endings held
  /// off until all are, so that an interrupt ends the process before the first or after the
  /// last. The old file of every name but the last keeps a second, hidden name meanwhile (a hard
  /// link, or a copy where the file system has none); where none can be made, nothing is renamed.
  /// When a rename fails ("rename <path>: <text>"), the names already given new files get their
  /// old files back. The second name of an old file goes once the commit or its give-back has
  /// succeeded; one whose give-back failed stays, and the error line ends in "; the old <path> is
  /// kept as <kept path>". A second name or a copy that can't be removed again is said the same
  /// way, "; a copy of <path> is left as <kept path>" (after "remove <kept path>: <text>" when
  /// the commit had succeeded). Then the directories are flushed: a failure there comes after every
  /// file is in place, which it does not undo ("sync <directory>: <text>"). Last, once all that
  /// has succeeded, what killed runs left beside these files goes: a file that no running process
  /// holds (the process id in its name is only for people to read).
  Result<> Commit();

 private:
  struct Entry;     // one file staged
  struct Made;      // a file or a name that this object made beside a key file
  struct Resolved;  // the file that a name leads to through its links
  struct HeldLock;  // a directory's lock, held until the commit ends

  // Stage, in its phases.
  Result<Resolved> Resolve(const std::string& name);
  Result<> Examine(Entry& entry, Resolved resolved);
  Result<> Create(Entry& entry, unsigned perm, bool secret);
  Result<> Write(Entry& entry, std::string_view contents, bool secret);

  // Commit, in its phases.
  void Lock();
  Result<> Recheck();
  Result<> KeepOld();
  Result<> PlaceAll();
  Result<> SetAsideKept(Result<> result);
  Result<> DropKept(Result<> result);
  Result<> FlushDirectories(Result<> result);
  void Sweep();

  // What the phases share.
  Result<> ReachesAFile(const std::string& name, const std::string& target);
  Result<> MayFollow(const std::string& name, const std::string& link);
  Result<> MayReplace(const Entry& entry, const FileFacts& old);
  Result<std::optional<FileFacts>> OldFile(const Entry& entry, SysResult<Node> node, bool identity);
  bool SameFile(const Entry& a, const Entry& b, bool identities) const;
  std::vector<const Entry*> ByDirectory() const;
  Result<Made> NewName(Entry& entry,
                       const std::function<SysResult<>(const std::string& path)>& make);
  Result<Made> NewFile(Entry& entry, unsigned perm, bool secret);
  Result<> Finish(Made& made, Result<> result, const std::string& name);
  SysResult<> Reveal(Made& made);
  void Close(Made& made);
  bool MayLink(const Entry& entry);
  Result<> Copy(Entry& entry);
  std::string GiveBack(std::size_t placed);
  std::string SaveAside(Entry& entry);
  std::string Forget(Made& made);
  Result<> Discard(Result<> result);

  ReplacementOps& ops_;
  const path::PathRules& rules_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<HeldLock> locks_;
  // The serial of the next temporary name: each name this object tries is new.
  std::uint32_t serial_ = 0;
};

/// The replacement of files over this host's file system and path rules.
class StagedFiles : public Replacement {
 public:
  StagedFiles();
};

/// Writes one file the way StagedFiles does: Stage followed by Commit.
inline Result<> WriteFile(std::string_view path, std::string_view contents, unsigned perm) {
  StagedFiles files;
  if (auto staged = files.Stage(path, contents, perm); !staged) return staged;
  return files.Commit();
}

}  // namespace platform::fs
