#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/memory.h"
#include "platform/mkdirall.h"
#include "platform/posix/error_text.h"
#include "platform/posix/staged_files.h"

namespace platform::fs {

using platform::PathErrorText;
using posix::ErrnoText;
using posix::PathErrorText;

Result<std::string> Getwd() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

bool Exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

class Directories final : public DirectoryOps {
 public:
  Kind Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Kind::kMissing;
    return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kOther;
  }
  Result<> Mkdir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    return Fail(PathErrorText("mkdir", path, errno));
  }
  Error NotADirectory(const std::string& path) override {
    return {PathErrorText("mkdir", path, ENOTDIR)};
  }
};

}  // namespace

Result<> MkdirAll(std::string_view dir) {
  Directories directories;
  return MakeDirs(dir, path::HostRules(), directories);
}

// --- Staged files ----------------------------------------------------------------------------

namespace {

// The temporary files staged and not yet renamed, for the interrupt handler. Changed only with
// every signal blocked, so the handler never sees a file half registered.
constexpr int kSlots = 16;
std::atomic<const char*> stagedSlots[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Holds every signal off for one scope: SIGKILL aside, whatever ends the run then waits for the
// scope's end.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// "dir/" of "dir/name", "" for a bare name.
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Target {
  std::string path;  // the file that will be replaced or created, links followed
  bool exists = false;
  struct stat st {};
};

// Follows `name` through symbolic links to the file that they end at, which may not exist yet.
Result<Target> Resolve(const std::string& name) {
  Target target{name};
  for (int hops = 0;; ++hops) {
    if (::lstat(target.path.c_str(), &target.st) != 0) {
      if (errno == ENOENT) return target;
      return Fail(PathErrorText("open", name, errno));
    }
    if (!S_ISLNK(target.st.st_mode)) break;
    if (hops == 40) return Fail(PathErrorText("open", name, ELOOP));
    std::vector<char> link(static_cast<std::size_t>(target.st.st_size) + 2);
    const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size());
    if (n < 0) return Fail(PathErrorText("open", name, errno));
    // A link that grew since lstat is read again on the next hop.
    if (static_cast<std::size_t>(n) >= link.size()) continue;
    std::string to(link.data(), static_cast<std::size_t>(n));
    target.path = to.starts_with('/') ? to : DirOf(target.path) + to;
  }
  target.exists = true;
  if (S_ISDIR(target.st.st_mode)) return Fail(PathErrorText("open", name, "is a directory"));
  if (!S_ISREG(target.st.st_mode)) return Fail(PathErrorText("open", name, "not a regular file"));
  // Replacing needs no write access to the file itself, but a file the caller may not write is
  // one the caller did not mean to have replaced. Nothing blocks here: it is a regular file, and
  // O_NONBLOCK keeps it so should it be swapped for a FIFO meanwhile.
  const int fd =
      ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorText("open", name, errno));
  struct stat now;
  const bool regular = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
  ::close(fd);
  if (!regular) return Fail(PathErrorText("open", name, "not a regular file"));
  target.st = now;
  return target;
}

// A name for a temporary file beside `target` that no key file has: hidden, ending in ".tmp",
// and short enough for the file system's limit on a name even when the target's name is at it.
std::string TemporaryName(const std::string& target, unsigned attempt) {
  static unsigned made = 0;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%x-%x-%x.tmp", static_cast<unsigned>(::getpid()), ++made,
                attempt);
  const std::size_t dirLength = DirOf(target).size();
  const std::size_t room = NAME_MAX - 1 - std::strlen(suffix);
  std::string name = target.substr(0, dirLength);
  name += '.';
  name.append(target, dirLength, room);
  name += suffix;
  return name;
}

// Runs of one key store take turns, from the first file staged until the commit and the flush of
// the directory are done: two runs of one key name would otherwise put the private key of one
// beside the public key of the other. The lock is flock on the directory itself, so it leaves
// nothing on disk and the system frees it when its holder dies.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `dir` and waits for its lock, unless `held` (the locks this run has already) holds
  // it. Where the directory can't be opened or locked (NFS maps flock onto byte-range locks,
  // which need a file open for writing) the run goes on without the lock.
  template <class Locks>
  void Take(const std::string& dir, const Locks& held) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    for (const DirectoryLock* other : held) {
      if (other->Holds(st)) {
        ::close(fd);
        shared_ = true;
        return;
      }
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // Whether the directory is locked for this run, by this object or by another of the run.
  bool Locked() const { return fd_ >= 0 || shared_; }

 private:
  bool Holds(const struct stat& st) const {
    return fd_ >= 0 && dev_ == st.st_dev && ino_ == st.st_ino;
  }
  int fd_ = -1;
  bool shared_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether `file`, a name in the directory of the file `base` names, is one that TemporaryName
// gives a temporary file or a backup of `base`: its hidden name, cut where it had to be, then
// three hexadecimal numbers and ".tmp", which no key file has and nobody names a file of theirs.
bool IsTemporaryOf(std::string_view file, std::string_view base) {
  if (!file.starts_with('.') || !file.ends_with(".tmp")) return false;
  std::string_view numbers = file.substr(0, file.size() - 4);
  for (int dashes = 0;; ++dashes) {
    const std::size_t mark = dashes < 2 ? numbers.rfind('-') : numbers.rfind('.');
    if (mark == std::string_view::npos) return false;
    const std::string_view digits = numbers.substr(mark + 1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
        })) {
      return false;
    }
    numbers = numbers.substr(0, mark);
    if (dashes == 2) break;
  }
  const std::string_view stem = numbers.substr(1);
  return stem == base || (file.size() == NAME_MAX && !stem.empty() && base.starts_with(stem));
}

// Removes what an earlier run left beside `target`, killed before it could (SIGKILL, a power
// cut): staged new keys and backups of old ones, which would otherwise outlive every later
// run. Only under the lock, where no other run is staging, and never the files of `ours`.
template <class Entries>
void RemoveLeftovers(const std::string& target, const Entries& ours) {
  const std::string dir = DirOf(target);
  const std::string base = target.substr(dir.size());
  DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* file = ::readdir(stream)) {
    if (IsTemporaryOf(file->d_name, base)) found.push_back(dir + file->d_name);
  }
  ::closedir(stream);
  for (const std::string& path : found) {
    if (std::ranges::none_of(ours, [&](const auto& entry) { return entry->temp == path; })) {
      ::unlink(path.c_str());
    }
  }
}

// Gives the new file `fd` the owner, group and mode of `old`, less any group and other bits
// for a `secret`.
Result<> TakeOwnerAndMode(int fd, const struct stat& old, bool secret, const std::string& name) {
  // Owner first: a change of owner may clear set-id bits that the mode then restores. Where we
  // may not give the file away, we keep it and try the group alone.
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    std::ignore = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  const mode_t mode = old.st_mode & (secret ? 07700 : 07777);
  // A file system that keeps no modes (FAT, exFAT through FUSE) refuses the change, and the
  // file, our own and fresh, stays as it was made: its owner's alone.
  if (::fchmod(fd, mode) != 0 && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP &&
      errno != EPERM) {
    return Fail(PathErrorText("chmod", name, errno));
  }
  return {};
}

Result<> WriteAll(int fd, std::string_view contents, const std::string& name) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("write", name, errno));
    }
    if (n == 0) return Fail("short write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void RemoveTemporary(const char* path, int slot) {
  const SignalsBlocked blocked;
  ::unlink(path);
  stagedSlots[slot].store(nullptr);
}

}  // namespace

struct StagedFiles::Entry {
  std::string name;    // as the caller gave it, for every error line
  std::string target;  // what the rename replaces
  std::string temp;
  bool existed = false;
  struct stat old {};  // of the file replaced, when it `existed`
  int slot = -1;
  DirectoryLock lock;  // of the directory of `name`, unless an earlier entry holds it
};

// Whether the run may remove a name that it gives `old` in `dir`: in a directory with the
// sticky bit only the file's owner, the directory's owner and root may.
bool MayRemoveFrom(const std::string& dir, const struct stat& old) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  const uid_t me = ::geteuid();
  return (st.st_mode & S_ISVTX) == 0 || me == 0 || old.st_uid == me || st.st_uid == me;
}

// A copy of the old file `target` beside it, of its mode and, where the process may set them,
// its owner and group, flushed to disk. On failure nothing of it is left, and the error names
// `name`, the file's name as the caller gave it.
Result<std::string> CopyOld(const std::string& target, const struct stat& old,
                            const std::string& name) {
  const int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return Fail(PathErrorText("open", name, errno));
  std::string copy;
  int out = -1;
  for (unsigned attempt = 0; out < 0; ++attempt) {
    copy = TemporaryName(target, attempt);
    // Its own owner's alone until it takes the old file's mode.
    out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && (errno != EEXIST || attempt == 100)) {
      const int error = errno;
      ::close(in);
      return Fail(PathErrorText("open", name, error));
    }
  }
  Result<> result = TakeOwnerAndMode(out, old, false, name);
  char buf[4096];
  while (result) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Fail(PathErrorText("read", name, errno));
    if (n <= 0) break;
    result = WriteAll(out, {buf, static_cast<std::size_t>(n)}, name);
  }
  // The old private key.
  memory::Wipe(buf, sizeof buf);
  if (result && ::fsync(out) != 0) result = Fail(PathErrorText("sync", name, errno));
  ::close(in);
  if (::close(out) != 0 && result && errno != EINTR) {
    result = Fail(PathErrorText("close", name, errno));
  }
  if (!result) {
    ::unlink(copy.c_str());
    return std::unexpected(result.error());
  }
  return copy;
}

// A second, hidden name for the old file `target` until the commit is done, which the run may
// remove again: a hard link where it may, and a copy where it may not (a file of another user in
// a sticky directory) or where the file system has no hard links (FAT, exFAT).
Result<std::string> KeepOld(const std::string& target, const struct stat& old,
                            const std::string& name) {
  if (MayRemoveFrom(DirOf(target), old)) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      std::string link = TemporaryName(target, attempt);
      if (::link(target.c_str(), link.c_str()) == 0) return link;
      if (errno != EEXIST) break;
    }
  }
  return CopyOld(target, old, name);
}

StagedFiles::StagedFiles() = default;
StagedFiles::~StagedFiles() { Discard(); }

void StagedFiles::Discard() {
  for (const auto& entry : entries_) {
    if (entry->slot >= 0) RemoveTemporary(entry->temp.c_str(), entry->slot);
  }
  // The locks go last, once nothing of this object is left to see.
  entries_.clear();
}

Result<> StagedFiles::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  const std::string name(path);
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  {
    std::vector<const DirectoryLock*> held;
    for (const auto& other : entries_) held.push_back(&other->lock);
    const std::string dir = DirOf(name);
    entry->lock.Take(dir.empty() ? std::string(".") : dir, held);
  }
  auto target = Resolve(name);
  if (!target) return std::unexpected(target.error());
  const bool secret = (perm & 077) == 0;
  entry->target = target->path;
  entry->existed = target->exists;
  entry->old = target->st;
  // Two names of one file would leave it holding the last contents staged alone.
  for (const auto& other : entries_) {
    const bool same = other->target == target->path ||
                      (target->exists && other->existed && other->old.st_dev == target->st.st_dev &&
                       other->old.st_ino == target->st.st_ino);
    if (same) return Fail(PathErrorText("open", name, "same file as " + other->name));
  }
  if (entry->lock.Locked()) RemoveLeftovers(target->path, entries_);
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    entry->temp = TemporaryName(target->path, attempt);
    const SignalsBlocked blocked;
    int slot = 0;
    while (slot < kSlots && stagedSlots[slot].load() != nullptr) ++slot;
    if (slot == kSlots) return Fail(PathErrorText("open", name, EMFILE));
    // An existing file's mode is set below; until then the file is its owner's alone.
    fd = ::open(entry->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(target->exists ? 0600 : perm));
    if (fd >= 0) {
      stagedSlots[slot].store(entry->temp.c_str());
      entry->slot = slot;
    } else if (errno != EEXIST || attempt == 100) {
      return Fail(PathErrorText("open", name, errno));
    }
  }

  Result<> result;
  if (target->exists) result = TakeOwnerAndMode(fd, target->st, secret, name);
  if (result) result = WriteAll(fd, contents, name);
  if (result && ::fsync(fd) != 0) result = Fail(PathErrorText("sync", name, errno));
  if (::close(fd) != 0 && result && errno != EINTR) {
    result = Fail(PathErrorText("close", name, errno));
  }
  if (!result) {
    RemoveTemporary(entry->temp.c_str(), entry->slot);
    return result;
  }
  entries_.push_back(std::move(entry));
  return {};
}

Result<> StagedFiles::Commit() {
  Result<> result;
  int placed = 0;
  {
    const SignalsBlocked blocked;
    // The old file of every name but the last stays under a second, hidden name until all are
    // in place, so that a rename that fails can put the earlier names back as they were.
    // Where none can be kept, nothing is renamed.
    const int count = static_cast<int>(entries_.size());
    std::vector<std::string> kept(entries_.size());
    for (int i = 0; i + 1 < count && result; ++i) {
      if (!entries_[i]->existed) continue;
      auto old = KeepOld(entries_[i]->target, entries_[i]->old, entries_[i]->name);
      if (old) {
        kept[static_cast<std::size_t>(i)] = std::move(*old);
      } else {
        result = std::unexpected(old.error());
      }
    }
    for (; placed < count && result; ++placed) {
      Entry& entry = *entries_[placed];
      if (::rename(entry.temp.c_str(), entry.target.c_str()) != 0) {
        result = Fail(PathErrorText("rename", entry.name, errno));
        break;
      }
      stagedSlots[entry.slot].store(nullptr);
      entry.slot = -1;
    }
    for (int i = placed - 1; !result && i >= 0; --i) {
      std::string& old = kept[static_cast<std::size_t>(i)];
      if (!old.empty()) {
        if (::rename(old.c_str(), entries_[i]->target.c_str()) == 0) old.clear();
      } else if (!entries_[i]->existed) {
        ::unlink(entries_[i]->target.c_str());
      }
    }
    for (const std::string& old : kept) {
      if (!old.empty()) ::unlink(old.c_str());
    }
  }
  // The renames are only lasting once the directories that hold them are on disk.
  std::vector<std::string> synced;
  for (int i = 0; i < placed && result; ++i) {
    const std::string& target = entries_[i]->target;
    const std::string dir =
        target.find('/') == std::string::npos ? std::string(".") : DirOf(target);
    if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Some file systems cannot sync a directory; there is nothing more to do on them. A failure
    // names the directory, not a key file: the new files are in place, only not known to last.
    if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
      result = Fail(PathErrorText("sync", dir, errno));
    }
    if (fd >= 0) ::close(fd);
  }
  Discard();
  return result;
}

}  // namespace platform::fs

namespace platform::posix {

void RemoveStagedFiles() noexcept {
  for (auto& slot : fs::stagedSlots) {
    if (const char* path = slot.load(); path != nullptr) ::unlink(path);
  }
}

}  // namespace platform::posix
