#pragma once

// The calls that the replacement of files (transaction.h) makes of a file system: the seam
// between the transaction, written once for every host, and each host's system calls, so that a
// model file system can stand in for the host's in tests, and each step can be made to fail or
// stop there. Each host's fs.cpp implements it; the model (tests/support/model_fs.h) does too.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

/// What a failed call means to the transaction. The text beside it is the host's own words.
enum class Failure {
  kOther,        // anything else: reported as it is
  kExists,       // the name is taken (exclusive creation, the new name of a link)
  kMissing,      // no such file or directory
  kBusy,         // a lock that another holder has, when the call was not to wait (long)
  kUnsupported,  // not on this file system: hard links, modes, a directory's flush, locks
};

/// A failed call: its meaning, and the host's text for it ("no such file or directory").
struct SysError {
  Failure kind = Failure::kOther;
  std::string text;
};

template <class T = void>
using SysResult = std::expected<T, SysError>;

/// Where a file or directory lies: the same for every name and spelling of it. Ordered, so
/// that several locks are always taken in one order.
struct Identity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  auto operator<=>(const Identity&) const = default;
};

/// What a status query finds at a name, a final symbolic link not followed.
struct Node {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  Identity id;
};

/// What a replacement takes over from the file it replaces, in the host's terms: on POSIX its
/// mode, owner and group; on Windows its attributes (its access list is read from it by name).
struct Looks {
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t attributes = 0;
};

/// An existing regular file, as the host found it when it opened it for writing.
struct Existing {
  Identity id;
  Looks looks;
};

/// The longest name of a file: `max` bytes, or UTF-16 units where `utf16`.
struct NameLimit {
  std::size_t max = 255;
  bool utf16 = false;
};

/// The calls that replacing files makes of a file system. Paths are UTF-8 text as the
/// transaction builds them: the caller's path, or a name in the directory of a path with the
/// directory's text as given. Every call either does what it says or fails with no effect
/// that the transaction relies on.
class ReplacementOps {
 public:
  /// An open file, valid until Close.
  using File = int;
  /// A held lock, valid until Unlock.
  using Lock = int;

  /// What `path` names, a final symbolic link not followed.
  virtual SysResult<Node> Lstat(const std::string& path) = 0;
  /// The text of the symbolic link `path`.
  virtual SysResult<std::string> ReadLink(const std::string& path) = 0;
  /// Opens the existing regular file `path` for writing, and closes it again: that the caller
  /// may write it, its identity and its looks. Anything that is not a regular file fails
  /// with kOther and the host's text ("not a regular file" where it has none of its own).
  /// Without `identity` the identity may be left out: on Windows it costs a call of its own.
  virtual SysResult<Existing> Examine(const std::string& path, bool identity) = 0;
  /// The identity of the directory `dir` ("" is the working directory).
  virtual SysResult<Identity> DirectoryIdentity(const std::string& dir) = 0;

  /// Creates the new file `path` for writing, failing with kExists where the name is taken.
  /// With `perm` under the umask (on Windows: read-only without the owner's write bit, and
  /// an access list of the user alone when `perm` grants group and others nothing), and
  /// hidden where the host can make a file so.
  virtual SysResult<File> Create(const std::string& path, unsigned perm) = 0;
  /// Gives the new file `file`, created as `path`, the looks of `old` (an existing file at
  /// `oldPath`), less any group and other rights for a `secret`. kUnsupported where the file
  /// system keeps no such looks: the new file stays as it was made.
  virtual SysResult<> TakeLooks(File file, const std::string& path, const std::string& oldPath,
                                const Looks& old, bool secret) = 0;
  /// Opens the existing file `path` for reading.
  virtual SysResult<File> OpenRead(const std::string& path) = 0;
  /// Writes some of `bytes`, how many it says; 0 is a write that stopped short.
  virtual SysResult<std::size_t> Write(File file, std::string_view bytes) = 0;
  /// Reads up to `into.size()` bytes, how many it says; 0 at the end.
  virtual SysResult<std::size_t> Read(File file, std::span<char> into) = 0;
  /// Puts the data of `file` on disk.
  virtual SysResult<> Flush(File file) = 0;
  virtual SysResult<> Close(File file) = 0;

  /// Gives `from` the name `to` in one step, over a file of that name.
  virtual SysResult<> Rename(const std::string& from, const std::string& to) = 0;
  /// Makes `name` a second name of the file `existing`. kUnsupported where the file system has
  /// no hard links, or where the process could not remove that second name again.
  virtual SysResult<> Link(const std::string& existing, const std::string& name) = 0;
  virtual SysResult<> Remove(const std::string& path) = 0;
  /// The names in `dir` ("" is the working directory), without "." and "..".
  virtual SysResult<std::vector<std::string>> List(const std::string& dir) = 0;
  /// Puts the names of `dir` on disk. kUnsupported where the file system can't.
  virtual SysResult<> FlushDirectory(const std::string& dir) = 0;

  /// Locks the directory `dir` of identity `id` against every other process that locks it,
  /// until Unlock or the process's end, however it ends. Waits up to `wait` for a holder;
  /// kBusy when the lock is still held then. kUnsupported (or kOther) where it can't be locked.
  virtual SysResult<Lock> LockDirectory(const std::string& dir, const Identity& id,
                                        std::chrono::milliseconds wait) = 0;
  virtual void Unlock(Lock lock) = 0;
  /// A wait with no end, for LockDirectory.
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

  /// This process's id, and whether the process `pid` is running.
  virtual std::uint32_t ProcessId() = 0;
  virtual bool ProcessAlive(std::uint32_t pid) = 0;

  /// The longest name of a file that the host takes.
  virtual NameLimit Names() = 0;
  /// How a user finds the process that holds the lock of `dir` ("lslocks", "fuser -v dir").
  virtual std::string LockHolderHint(const std::string& dir) = 0;
  /// Writes one line of the transaction's own, which ends in "\n", to standard error.
  virtual void Say(std::string_view line) = 0;

 protected:
  ~ReplacementOps() = default;
};

/// The host's file system, for StagedFiles.
ReplacementOps& HostReplacementOps();

}  // namespace platform::fs
