#pragma once

// A file system in memory under the replacement's calls (platform/replacement/ops.h), for tests
// that make any call fail or stop the process there. One Disk is shared by the processes that
// run on it; each Process is one run's view of it, with its own plan of faults.
//
//   - POSIX or Windows rules: names with or without regard to case (Windows' upcase of every
//     letter of the alphabets that tests use, see NameForm); on Windows a file that is
//     open can't be renamed over, and one removed while open keeps its name until closed.
//   - Under Windows rules, what the Windows host keeps: a new file is hidden until it is
//     revealed through its own handle, files have read-only and hidden marks and access lists,
//     and no user numbers or sticky directories. Under POSIX rules, owners, access lists and
//     sticky directories (whose names only their owner, the file's and the superuser may remove
//     or rename over), and no marks or hidden attributes. A file system that keeps no modes
//     (FAT) keeps no access lists either.
//   - Hard links on or off (FAT), locks on or off (a file system that has none). Locks on
//     directories, and on files: a file is held by every open of it that Create or OpenHeld
//     made, until that open is closed or its process ends; RemoveUnheld removes a name
//     only where nothing holds its file (under Windows rules, nothing has it open at all).
//   - Processes in pid namespaces: two processes of one id in two namespaces are two runs, and
//     no process asks whether another is alive.
//   - Durability: a file's data lasts once flushed, a name once its directory is flushed.
//     Until then a directory's changes are kept in order, and a power loss keeps any prefix
//     of them, the data of each file as last flushed; and, as some file systems do, any of the
//     removals of names (unlink) made after that prefix.
//   - Paths are absolute, "/" separated ("\" too under Windows rules), "." and ".." allowed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path/rules.h"
#include "platform/replacement/ops.h"

namespace model {

using platform::fs::Failure;

enum class Rules { kPosix, kWindows };

struct Options {
  Rules rules = Rules::kPosix;
  bool hardLinks = true;
  bool locks = true;
  bool modes = true;  // keeps modes (FAT keeps none)
  // The longest name the volume takes, in bytes of UTF-8 (a share over a Linux disk), and
  // whether the host says so before any call (Windows under Wine). A longer name is refused as
  // too long where it would be made, and found nowhere under Windows rules.
  std::size_t nameBytes = SIZE_MAX;
  bool toldNameBytes = false;
};

class Process;

/// `name` in the form in which a file system of `rules` compares names: itself under POSIX
/// rules; under Windows rules with every letter that Windows' upcase table takes for one with
/// another folded to one of them, for the letters of ASCII, Latin-1, Latin Extended-A, Greek and
/// Cyrillic.
std::string NameForm(Rules rules, std::string_view name);

class Disk {
 public:
  explicit Disk(const Options& options);

  const Options& options() const { return options_; }
  const platform::path::PathRules& pathRules() const;

  /// The user that owns what is put on the disk, and that processes run as, unless told
  /// otherwise.
  static constexpr platform::fs::User kUser = 1000;

  // Setting up, durable at once.
  void MakeDir(const std::string& path);
  void PutFile(const std::string& path, const std::string& data, unsigned mode = 0600);
  void PutLink(const std::string& path, const std::string& to);
  // What the file or directory at `path` (no link followed) is marked with, who owns it, its
  // sticky bit, its access list.
  void SetMarks(const std::string& path, const platform::fs::Marks& marks);
  void SetOwner(const std::string& path, platform::fs::User owner);
  void SetSticky(const std::string& path, bool sticky, bool othersMayWrite = false);
  void SetAccessList(const std::string& path, const std::string& list);
  void SetMode(const std::string& path, unsigned mode);

  /// The data of the file at `path` (links followed), or nothing.
  std::optional<std::string> Read(const std::string& path) const;
  /// The mode and the owner of the file at `path` (links followed).
  unsigned ModeOf(const std::string& path) const;
  platform::fs::User OwnerOf(const std::string& path) const;
  /// Whether the file at `path` (links followed) is hidden by its attribute, and its access list.
  bool Hidden(const std::string& path) const;
  std::string AccessListOf(const std::string& path) const;
  /// Every name of a regular file on the disk, and its data.
  std::map<std::string, std::string> Files() const;
  /// The names in `dir`.
  std::vector<std::string> Names(const std::string& dir) const;

  /// Changes not yet lasting, per directory.
  std::map<std::string, std::size_t> Pending() const;
  /// Of the changes not yet lasting in `dir`, the places of the removals of names (unlink).
  std::vector<std::size_t> PendingRemovals(const std::string& dir) const;
  /// The power goes: every directory keeps its lasting names and the first `kept[dir]` of its
  /// later changes (none where not given), and of the removals after those the ones whose
  /// places `removals[dir]` lists; every file keeps its data as last flushed; every process
  /// ends.
  void PowerLoss(const std::map<std::string, std::size_t>& kept,
                 const std::map<std::string, std::set<std::size_t>>& removals = {});

 private:
  friend class Process;
  struct Inode {
    enum Kind { kFile, kDir, kLink } kind = kFile;
    std::string data;
    std::string lasting;
    unsigned mode = 0600;
    platform::fs::User owner = kUser;
    bool sticky = false;
    bool othersMayWrite = false;  // of a directory: anyone may make a name in it
    platform::fs::Marks marks;
    bool hiddenAttribute = false;  // a new file's, until it is revealed
    std::string acl = "inherited";
    int open = 0;
    bool removed = false;  // removed while open, under Windows rules: gone at the last close
  };
  struct Change {
    enum Kind { kPut, kDrop } kind;
    std::string key;
    std::string name;
    std::uint64_t inode = 0;
    bool unlink = false;  // a removal of a name, not a rename's
  };
  struct Dir {
    std::map<std::string, std::pair<std::string, std::uint64_t>> live;  // folded -> name, inode
    std::map<std::string, std::pair<std::string, std::uint64_t>> lasting;
    std::vector<Change> changes;
  };
  struct Where {
    std::string dir;   // the directory's key
    std::string name;  // the final name, as spelled
    std::string key;   // the final name, folded
  };

  std::optional<Where> Split(const std::string& path) const;
  std::string Fold(const std::string& name) const;
  // The key of the directory that `path` names.
  std::optional<std::string> DirKey(const std::string& path) const;
  // The inode that `path` names, no link followed; 0 for none.
  std::uint64_t Lookup(const std::string& path) const;
  std::uint64_t Follow(const std::string& path) const;
  void Put(const Where& at, std::uint64_t inode);
  void Drop(const Where& at, bool unlink = false);
  std::uint64_t NewInode(Inode::Kind kind);
  Inode& At(const std::string& path);
  bool windows() const { return options_.rules == Rules::kWindows; }

  Options options_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Inode> inodes_;
  std::map<std::string, Dir> dirs_;  // by the directory's path, cleaned and folded
  std::map<std::string, std::uint64_t> dirInodes_;
  std::uint64_t nextInode_ = 1;
  std::set<std::pair<int, std::uint32_t>> alive_;  // namespace, pid
  std::map<std::uint64_t, const Process*> locks_;  // directory inode -> holder
  std::map<std::uint64_t, std::set<std::pair<const Process*, int>>> held_;  // file inode -> opens
  std::condition_variable changed_;
};

/// Takes turns between processes that run on their own threads: one step at a time, in the
/// order a schedule gives; a process whose turn it is not waits at its next call.
class Scheduler {
 public:
  /// `first` lists whose turn each of the first steps is; after it, turns alternate, or are
  /// drawn from `seed` when it is given.
  Scheduler(std::vector<int> first, std::optional<unsigned> seed);
  void Join(int who);
  void Step(int who);
  void Leave(int who);

 private:
  void PassOn();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> first_;
  std::size_t next_ = 0;
  std::optional<std::mt19937> random_;
  std::set<int> in_;
  int turn_ = -1;
  std::atomic<int> turnNow_ = -1;  // turn_, for a look without the lock
  int last_ = -1;
  int expected_ = 0;
};

/// One run's view of a disk, with its faults: the `at`th call (counted from 0) fails with
/// `kind`, or it and every later call do (a device that dies), or the process stops before it
/// (killed; every later call then fails and does nothing). Where `call` is given, only calls of
/// that name count and fail ("rename": the `at`th rename, or every rename from it on). A device
/// that fails from a call on may recover after `count` calls.
class Process final : public platform::fs::ReplacementOps {
 public:
  /// kDieDuring: the `at`th rename does what it does, fails all the same, and so does every
  /// later call, without effect (a device lost in the middle of a call). kLostReply: the `at`th
  /// rename does what it does and fails all the same, and later calls work (a reply lost, as
  /// NFS may lose one).
  enum class Plan { kNone, kFailOnce, kFailFrom, kStop, kDieDuring, kLostReply };
  /// A process of id `pid` in the pid namespace `ns`: an id is one process's in one namespace
  /// alone.
  Process(Disk& disk, std::uint32_t pid, int ns = 0);
  ~Process();

  void Set(Plan plan, std::size_t at, Failure kind = Failure::kOther, std::string call = "",
           std::size_t count = SIZE_MAX);
  void Schedule(Scheduler* scheduler, int who);
  /// The user the process runs as, and whether it is the superuser.
  void RunAs(platform::fs::User user, bool superuser);
  /// `before(k)` runs just before the `k`th call (counted from 0), as another process or user
  /// acting on the disk at that moment; it must make no call of this process.
  void BeforeEachCall(std::function<void(std::size_t)> before) { before_ = std::move(before); }
  /// The process ends, however: its locks go.
  void End();

  std::size_t calls() const { return calls_; }
  bool stopped() const { return stopped_; }
  const std::vector<std::string>& said() const { return said_; }
  /// Names of the calls made, in order, for messages.
  const std::vector<std::string>& trace() const { return trace_; }
  /// Every name that a listing of a directory gave it, in order.
  const std::vector<std::string>& listed() const { return listed_; }

  platform::fs::SysResult<platform::fs::Node> Lstat(const std::string& path) override;
  platform::fs::SysResult<std::string> ReadLink(const std::string& path) override;
  platform::fs::SysResult<platform::fs::FileFacts> Probe(const std::string& path,
                                                         bool identity) override;
  platform::fs::SysResult<platform::fs::Marks> MarksOf(const std::string& path) override;
  platform::fs::SysResult<platform::fs::Identity> DirectoryIdentity(
      const std::string& dir) override;
  platform::fs::SysResult<std::optional<platform::fs::Sticky>> StickyOf(
      const std::string& dir) override;
  platform::fs::SysResult<platform::fs::User> OwnerOf(const std::string& path) override;
  std::optional<platform::fs::Runner> RunsAs() override;
  platform::fs::SysResult<Created> Create(const std::string& path, unsigned perm,
                                          bool secret) override;
  platform::fs::SysResult<> TakeMetadata(File file, const platform::fs::Metadata& old,
                                         bool secret) override;
  platform::fs::SysResult<> CopyAccessList(const std::string& from, const std::string& to) override;
  platform::fs::SysResult<> Reveal(File file) override;
  platform::fs::SysResult<File> OpenRead(const std::string& path) override;
  platform::fs::SysResult<std::size_t> Write(File file, std::string_view bytes) override;
  platform::fs::SysResult<std::size_t> Read(File file, std::span<char> into) override;
  platform::fs::SysResult<> Flush(File file) override;
  platform::fs::SysResult<> Close(File file) override;
  platform::fs::SysResult<> Rename(const std::string& from, const std::string& to) override;
  platform::fs::SysResult<> Link(const std::string& existing, const std::string& name) override;
  platform::fs::SysResult<> Remove(const std::string& path) override;
  platform::fs::SysResult<File> OpenHeld(const std::string& path) override;
  platform::fs::SysResult<> RemoveUnheld(const std::string& path) override;
  platform::fs::SysResult<std::vector<std::string>> List(const std::string& dir) override;
  platform::fs::SysResult<> FlushDirectory(const std::string& dir) override;
  platform::fs::SysResult<Lock> LockDirectory(const std::string& dir,
                                              const platform::fs::Identity& id,
                                              std::chrono::milliseconds wait) override;
  void Unlock(Lock lock) override;
  std::uint32_t ProcessId() override { return pid_; }
  platform::fs::NameLimit LongestName() override {
    return {255, disk_.windows(),
            disk_.options().toldNameBytes ? disk_.options().nameBytes : SIZE_MAX};
  }
  std::string NameForm(std::string_view name) override {
    return model::NameForm(disk_.options().rules, name);
  }
  std::string TextFor(platform::fs::Condition condition) override {
    return condition == platform::fs::Condition::kAccessDenied ? "access denied" : "invalid name";
  }
  std::optional<std::uint32_t> LockHolder(const std::string& dir,
                                          const platform::fs::Identity& id) override;
  std::string LockHolderHint(const std::string& dir) override { return "holders of " + dir; }
  void Warn(std::string_view line) override { said_.emplace_back(line); }

 private:
  struct Open {
    std::uint64_t inode;
    std::size_t at = 0;
  };
  // Counts the call, waits for its turn, and fails it where the plan says.
  std::optional<platform::fs::SysError> Begin(const char* call);
  // The failure for a call on `path` whose final name the volume can't hold, where it can't:
  // one that would make it, or one that looks it up.
  std::optional<platform::fs::SysError> TooLongToMake(const std::string& path) const;
  std::optional<platform::fs::SysError> TooLongToFind(const std::string& path) const;
  void CloseInode(std::uint64_t inode);
  // Lets go of the open `file` of `inode`: its hold, and the open itself.
  void CloseFile(int file, std::uint64_t inode);
  bool Held(std::uint64_t inode) const;
  // Whether this process may remove a name of `inode` from the directory keyed `dir`: in a
  // sticky one only the file's owner, the directory's and the superuser may.
  bool MayUnlink(const std::string& dir, std::uint64_t inode) const;

  Disk& disk_;
  std::uint32_t pid_;
  int ns_;
  bool ended_ = false;
  platform::fs::Runner runner_{Disk::kUser, false};
  Plan plan_ = Plan::kNone;
  std::size_t at_ = 0;
  std::size_t count_ = SIZE_MAX;
  Failure kind_ = Failure::kOther;
  std::string call_;
  std::size_t ofCall_ = 0;
  std::size_t calls_ = 0;
  bool stopped_ = false;
  bool dying_ = false;  // the rename under way does what it does, and then fails
  bool dead_ = false;   // every call fails
  Scheduler* scheduler_ = nullptr;
  std::function<void(std::size_t)> before_;
  int who_ = 0;
  std::map<int, Open> files_;
  int nextFile_ = 3;
  std::vector<std::string> said_;
  std::vector<std::string> trace_;
  std::vector<std::string> listed_;
};

}  // namespace model
