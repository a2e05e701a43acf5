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
  kDenied,       // the caller may not: access denied, permission denied
  kBusy,         // a lock that another holder still has when the call's wait is over
  kUnsupported,  // not on this file system or host: hard links, modes, a directory's flush,
                 // locks, access lists, owners
  kTooLong,      // a name longer than the file system takes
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
};

/// What a replacement takes over from the file it replaces, in the host's terms: on POSIX its
/// mode, owner and group; on Windows the attributes it keeps apart from its access list. Opaque
/// to the transaction, which hands it back to TakeMetadata of the host that read it, and
/// compares it with what it read before, `accessList` (a digest of the access list that
/// CopyAccessList copies, 0 for none) among it.
struct Metadata {
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t attributes = 0;
  std::uint64_t accessList = 0;
  bool operator==(const Metadata&) const = default;
};

/// The marks by which Windows keeps a file from being replaced. POSIX files have none.
struct Marks {
  bool readOnly = false;
  bool hidden = false;
};

/// What Probe found at a name: a file that the caller may open for writing.
struct FileFacts {
  Node::Kind kind = Node::Kind::kOther;
  std::optional<Identity> id;  // exactly where it was asked for
  Metadata metadata;
  Marks marks;
};

/// The longest name of a file: `max` bytes, or UTF-16 units where `utf16`, and no more than
/// `bytes` bytes of UTF-8 where the host keeps names so below its own count (Windows under Wine,
/// whose host volume takes 255 bytes and cuts a longer name short, or finds nothing).
struct NameLimit {
  std::size_t max = 255;
  bool utf16 = false;
  std::size_t bytes = SIZE_MAX;
};

/// A user as the host numbers them (a POSIX user id).
using User = std::uint32_t;

/// Who this process runs as: its user, and whether it is the superuser, whom no sticky
/// directory restricts.
struct Runner {
  User user = 0;
  bool superuser = false;
};

/// The sticky bit of a directory (POSIX's restricted deletion): in it only the owner of a file,
/// `owner` (the directory's) and the superuser may remove or rename a name. Where
/// `othersMayWrite` (as /tmp), anyone may make a name there.
struct Sticky {
  User owner = 0;
  bool othersMayWrite = false;
};

/// Conditions that the transaction finds by itself, and words in the host's own terms.
enum class Condition {
  kAccessDenied,  // a file it refuses to replace, as the host would
  kInvalidName,   // a name that no file can have
};

/// The calls that replacing files makes of a file system: system calls and their texts, and
/// facts; every decision is the transaction's. Paths are UTF-8 text as the transaction builds
/// them: the caller's path, or a name in the directory of a path with the directory's text as
/// given. Every call either does what it says or fails with no effect that the transaction
/// relies on.
class ReplacementOps {
 public:
  /// An open file, valid until Close.
  using File = int;
  /// A held lock, valid until Unlock.
  using Lock = int;
  /// A file that Create made, open for writing. Where `hidden`, the host hid it by an attribute
  /// (Windows), which Reveal takes away through this very file: it stays open until then. A
  /// file that is not `hidden` is hidden by its dot name alone. Its identity where the host
  /// tells it at no cost (POSIX).
  struct Created {
    File file = -1;
    bool hidden = false;
    std::optional<Identity> id;
  };

  /// What `path` names, a final symbolic link not followed.
  virtual SysResult<Node> Lstat(const std::string& path) = 0;
  /// The text of the symbolic link `path`.
  virtual SysResult<std::string> ReadLink(const std::string& path) = 0;
  /// What `path` names, a final link not followed: that the caller may write it, what it is,
  /// its metadata and marks, and, with `identity`, its identity (on Windows that costs a call of
  /// its own). kDenied where the caller may not write it. POSIX learns it without opening the
  /// file for writing, so that a reader's lease and a watcher of the old file see nothing
  /// written; Windows opens it for writing and deletion, and closes it again, to learn whether
  /// it may be replaced.
  virtual SysResult<FileFacts> Probe(const std::string& path, bool identity) = 0;
  /// The marks of `path`, for a file that Probe could not open. kUnsupported where files have
  /// none (POSIX).
  virtual SysResult<Marks> MarksOf(const std::string& path) = 0;
  /// The identity of the directory `dir` ("" is the working directory).
  virtual SysResult<Identity> DirectoryIdentity(const std::string& dir) = 0;
  /// The sticky bit of the directory `dir`, or nothing where it has none (on Windows, none
  /// has).
  virtual SysResult<std::optional<Sticky>> StickyOf(const std::string& dir) = 0;
  /// The owner of what `path` names, a final link not followed. kUnsupported where the host
  /// numbers no users (Windows).
  virtual SysResult<User> OwnerOf(const std::string& path) = 0;
  /// Who this process runs as; nothing where the host numbers no users (Windows).
  virtual std::optional<Runner> RunsAs() = 0;

  /// Creates the new file `path` for writing, failing with kExists where the name is taken:
  /// with `perm` under the umask (on Windows read-only without the owner's write bit), the
  /// owner's alone where it is a `secret` (on Windows an access list of the user alone), and
  /// hidden where the host can make a file so. The file is held (see below) until it is closed,
  /// from the moment its name appears: where a sweep (RemoveUnheld) took the name first, in the
  /// moment before the hold, Create fails with kExists, and the next name is tried. On a file
  /// system without such locks the file is made without one.
  virtual SysResult<Created> Create(const std::string& path, unsigned perm, bool secret) = 0;
  /// Gives the new file `file` the metadata of an old file, less any group and other rights
  /// for a `secret` (named users and groups of an access list among them). kUnsupported where
  /// the file system keeps no such metadata: the new file stays as it was made.
  virtual SysResult<> TakeMetadata(File file, const Metadata& old, bool secret) = 0;
  /// Gives the file `to` the access list of the file `from`, none where it has none beyond its
  /// mode. kUnsupported where the host or file system keeps none that it can set (POSIX but
  /// Linux, a file system without access lists; Windows under Wine).
  virtual SysResult<> CopyAccessList(const std::string& from, const std::string& to) = 0;
  /// Takes away the hidden attribute of the file `file` that Create hid, through the open file
  /// (by its name, a change costs another open of the file). Succeeds where the file is not
  /// hidden after all.
  virtual SysResult<> Reveal(File file) = 0;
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
  /// no hard links.
  virtual SysResult<> Link(const std::string& existing, const std::string& name) = 0;
  /// Removes the name `path`, of a read-only file too.
  virtual SysResult<> Remove(const std::string& path) = 0;

  // Liveness by lock. A run holds every file that it makes or keeps beside a key file from the
  // moment its name appears until the name is renamed or removed, and the system lets go when
  // the process ends, however it ends. A leftover whose lock can be taken is then a dead run's,
  // whatever the process id in its name, which only people read: ids mean nothing across pid
  // namespaces (containers), sessions or machines sharing a store, and come back. Locks are seen
  // by every opener of the file, in any namespace or session.
  //
  // POSIX: a shared flock on an open file, which RemoveUnheld takes exclusively; a hold taken a
  // moment after the name appeared counts only once the name is seen to still name the file.
  // Windows: an exclusive byte-range lock (LockFileEx) through the handle that Create returns,
  // which every session, every machine on a share and every Wine prefix sees, and which
  // RemoveUnheld tries without waiting; a name that lost its file in the moment before the lock
  // is told by the handle. There a handle held open on a file keeps a rename over it from
  // working, so OpenHeld can't hold an old file that is still to be renamed over (kUnsupported):
  // the second name of one lives only while its run holds the directory's lock.

  /// Opens the existing file `path` for reading, a final link not followed, and holds it until
  /// it is closed or the process ends; others may hold it too. kMissing where a sweep took the
  /// name first (once held, it names no file or another one); kUnsupported where the file system
  /// has no such locks, or the host can't hold a file that way (nothing is left open then).
  virtual SysResult<File> OpenHeld(const std::string& path) = 0;
  /// Removes the name `path` of a regular file (a final link not followed, nor removed) only if
  /// no opener holds the file: takes the file's lock without waiting, removes the name while the
  /// file it names is still the one locked, and lets go. kBusy where the file is held, and
  /// kUnsupported where that can't be told (a file system without such locks): nothing is
  /// removed then.
  virtual SysResult<> RemoveUnheld(const std::string& path) = 0;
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

  /// This process's id, as its own pid namespace numbers it: for names that people read.
  virtual std::uint32_t ProcessId() = 0;

  /// The longest name of a file that the host takes.
  virtual NameLimit LongestName() = 0;
  /// The form in which the host's file system compares the file name `name`: two names are one
  /// file's exactly where their forms are equal. POSIX: the name itself. Windows: the name
  /// upcased by the system's own table, as NTFS (and Wine, over any volume) compares names.
  virtual std::string NameForm(std::string_view name) = 0;
  /// The host's words for `condition` ("Access is denied.").
  virtual std::string TextFor(Condition condition) = 0;
  /// The process id of a holder of the lock of `dir` (identity `id`), as this process's pid
  /// namespace numbers it; nothing where the host can't tell, or the holder can't be seen from
  /// here (another pid namespace or machine).
  virtual std::optional<std::uint32_t> LockHolder(const std::string& dir, const Identity& id) = 0;
  /// How a user finds the holder of the lock of `dir` where LockHolder can't tell
  /// ("fuser -v dir, as root").
  virtual std::string LockHolderHint(const std::string& dir) = 0;
  /// Writes one line of the transaction's own, which ends in "\n", to standard error.
  virtual void Warn(std::string_view line) = 0;

 protected:
  ~ReplacementOps() = default;
};

/// The host's file system, for StagedFiles.
ReplacementOps& HostReplacementOps();

}  // namespace platform::fs
