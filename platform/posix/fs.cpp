#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/console.h"
#include "platform/mkdirall.h"
#include "platform/posix/error_text.h"
#include "platform/replacement/ops.h"

namespace platform::fs {

using namespace std::chrono_literals;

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

// --- The replacement's system calls ---------------------------------------------------------

namespace {

SysError ErrorOf(int errnum) {
  Failure kind = Failure::kOther;
  if (errnum == EEXIST) kind = Failure::kExists;
  if (errnum == ENOENT) kind = Failure::kMissing;
  if (errnum == EACCES || errnum == EPERM) kind = Failure::kDenied;
  if (errnum == EWOULDBLOCK) kind = Failure::kBusy;
  if (errnum == ENAMETOOLONG) kind = Failure::kTooLong;
  return {kind, ErrnoText(errnum)};
}

std::unexpected<SysError> Failed(int errnum) { return std::unexpected(ErrorOf(errnum)); }

std::unexpected<SysError> Unsupported(int errnum) {
  return std::unexpected(SysError{Failure::kUnsupported, ErrnoText(errnum)});
}

const char* DirectoryName(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

Node::Kind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Node::Kind::kRegular;
  if (S_ISDIR(st.st_mode)) return Node::Kind::kDirectory;
  if (S_ISLNK(st.st_mode)) return Node::Kind::kLink;
  return Node::Kind::kOther;
}

Identity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#ifdef __linux__
// A POSIX access list beyond the mode is the extended attribute that the kernel checks rights
// by; a copy of it, byte for byte, is the same list. setfacl and getfacl work on it.
constexpr char kAccessList[] = "system.posix_acl_access";

// The access list of `path` (no link followed), empty where it has none beyond its mode or its
// file system keeps none; why not, in errno, where it could not be read.
std::optional<std::string> AccessListOf(const std::string& path) {
  std::string list(256, '\0');
  while (true) {
    const ssize_t n = ::lgetxattr(path.c_str(), kAccessList, list.data(), list.size());
    if (n >= 0) {
      list.resize(static_cast<std::size_t>(n));
      return list;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    if (errno != ERANGE) return std::nullopt;
    list.resize(list.size() * 2);
  }
}

// FNV-1a, 64 bits: whether a list changed.
std::uint64_t Digest(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return bytes.empty() ? 0 : hash;
}
#endif

// A run holds its files with a shared flock, which any number of holders may take, and a sweep
// tests one with an exclusive lock; neither waits. The hold comes a moment after the open of
// `path`: it counts once `path` is seen to name the file still, for a sweep may have taken the
// lock in that moment and removed the name (kMissing then).
SysResult<> Hold(int fd, const std::string& path) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Failed(ENOENT);
    // NFS maps flock onto byte-range locks, and a read lock needs a file open for reading (EBADF).
    return Unsupported(errno);
  }
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return Failed(errno);
  if (::lstat(path.c_str(), &named) != 0) return Failed(errno);
  if (IdentityOf(named) != IdentityOf(held)) return Failed(ENOENT);
  return {};
}

// Puts the names of the directory `dir` on disk. A directory that may be written but not read
// (mode 0733) can't be opened to be flushed: kDenied. Some file systems can't sync a directory
// at all: kUnsupported.
SysResult<> FlushDirectoryAt(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  if (err == EINVAL || err == EROFS) return Unsupported(err);
  return Failed(err);
}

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
  std::optional<Unflushed> FlushDirectory(const std::string& path) override {
    auto flushed = FlushDirectoryAt(DirectoryName(path));
    if (flushed) return std::nullopt;
    const Failure kind = flushed.error().kind;
    return Unflushed{kind == Failure::kDenied || kind == Failure::kUnsupported,
                     flushed.error().text};
  }
  void Warn(std::string_view line) override { console::WriteError(line); }
};

class HostOps final : public ReplacementOps {
 public:
  SysResult<Node> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Failed(errno);
    return Node{KindOf(st)};
  }

  SysResult<std::string> ReadLink(const std::string& path) override {
    for (std::size_t size = 256;; size *= 2) {
      std::vector<char> link(size);
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) return Failed(errno);
      if (static_cast<std::size_t>(n) < size)
        return std::string(link.data(), static_cast<std::size_t>(n));
    }
  }

  // An old key file is never opened for writing to be looked at: that would break a reader's
  // lease (F_SETLEASE) and tell every watcher that it was written (IN_CLOSE_WRITE). Where the
  // system has them, a descriptor of the name alone (O_PATH: no open of the file, no right to
  // read it needed) is asked what it is, and the kernel whether we may write it.
  SysResult<FileFacts> Probe(const std::string& path, bool identity) override {
    struct stat st;
#ifdef O_PATH
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    int rc = ::fstat(fd, &st);
    // With the identities that an open would be checked with, as that open would check it:
    // modes, access lists, a read-only mount (EROFS), an immutable file (EPERM).
    if (rc == 0 && S_ISREG(st.st_mode)) {
      rc = ::faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS);
      // A kernel before 5.8 asks by name.
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
      }
    }
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Failed(err);
#else
    if (::lstat(path.c_str(), &st) != 0) return Failed(errno);
    if (S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      return Failed(errno);
    }
#endif
    FileFacts facts;
    facts.kind = KindOf(st);
    if (identity) facts.id = IdentityOf(st);
    facts.metadata = {static_cast<std::uint32_t>(st.st_mode), st.st_uid, st.st_gid, 0, 0};
#ifdef __linux__
    if (const auto list = AccessListOf(path)) facts.metadata.accessList = Digest(*list);
#endif
    return facts;
  }

  // Files have no marks here: a file the caller may not write is one it can't open.
  SysResult<Marks> MarksOf(const std::string&) override { return Unsupported(ENOTSUP); }

  SysResult<Identity> DirectoryIdentity(const std::string& dir) override {
    struct stat st;
    if (::stat(DirectoryName(dir), &st) != 0) return Failed(errno);
    return IdentityOf(st);
  }

  SysResult<std::optional<Sticky>> StickyOf(const std::string& dir) override {
    struct stat st;
    if (::stat(DirectoryName(dir), &st) != 0) return Failed(errno);
    if ((st.st_mode & S_ISVTX) == 0) return std::nullopt;
    return Sticky{st.st_uid, (st.st_mode & S_IWOTH) != 0};
  }

  SysResult<User> OwnerOf(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Failed(errno);
    return st.st_uid;
  }

  std::optional<Runner> RunsAs() override {
    const uid_t me = ::geteuid();
    return Runner{me, me == 0};
  }

  // A dot name is all that hides a file here. A secret made where a directory's default access
  // list names users and groups keeps none of them: the mode says who may read it.
  SysResult<Created> Create(const std::string& path, unsigned perm, bool secret) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(perm));
    if (fd < 0) return Failed(errno);
#ifdef __linux__
    if (secret && ::fremovexattr(fd, kAccessList) != 0 && errno != ENODATA && errno != ENOTSUP) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Failed(err);
    }
#else
    (void)secret;
#endif
    if (auto held = Hold(fd, path); !held && held.error().kind != Failure::kUnsupported) {
      ::close(fd);
      // A sweep took the name: it is another's now, or no one's.
      if (held.error().kind == Failure::kMissing) return Failed(EEXIST);
      return std::unexpected(held.error());
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return Created{fd, false, std::nullopt};
    return Created{fd, false, IdentityOf(st)};
  }

  SysResult<> TakeMetadata(File file, const Metadata& old, bool secret) override {
    // Owner first: a change of owner may clear set-id bits that the mode then restores. Where we
    // may not give the file away, we keep it and try the group alone.
    if ((old.owner != ::geteuid() || old.group != ::getegid()) &&
        ::fchown(file, old.owner, old.group) != 0) {
      std::ignore = ::fchown(file, static_cast<uid_t>(-1), old.group);
    }
    const mode_t mode = old.mode & (secret ? 07700 : 07777);
    if (::fchmod(file, mode) == 0) return {};
    // A file system that keeps no modes (FAT, exFAT through FUSE) refuses the change.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EPERM) {
      return Unsupported(errno);
    }
    return Failed(errno);
  }

#ifdef __linux__
  // By the names: the old file as Probe found it, the new one as Create made it.
  SysResult<> CopyAccessList(const std::string& from, const std::string& to) override {
    const auto list = AccessListOf(from);
    if (!list) return Failed(errno);
    const int rc = list->empty()
                       ? ::lremovexattr(to.c_str(), kAccessList)
                       : ::lsetxattr(to.c_str(), kAccessList, list->data(), list->size(), 0);
    if (rc == 0 || (list->empty() && errno == ENODATA)) return {};
    if (errno == ENOTSUP) return Unsupported(errno);
    return Failed(errno);
  }
#else
  // The mode carries the rights that a rerun keeps.
  SysResult<> CopyAccessList(const std::string&, const std::string&) override {
    return Unsupported(ENOTSUP);
  }
#endif

  SysResult<> Reveal(File) override { return {}; }

  SysResult<File> OpenRead(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    return fd;
  }

  SysResult<std::size_t> Write(File file, std::string_view bytes) override {
    while (true) {
      const ssize_t n = ::write(file, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Failed(errno);
    }
  }

  SysResult<std::size_t> Read(File file, std::span<char> into) override {
    while (true) {
      const ssize_t n = ::read(file, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Failed(errno);
    }
  }

  SysResult<> Flush(File file) override {
    if (::fsync(file) == 0) return {};
    return Failed(errno);
  }

  SysResult<> Close(File file) override {
    // After EINTR the descriptor is gone on Linux; nothing is left to report.
    if (::close(file) == 0 || errno == EINTR) return {};
    return Failed(errno);
  }

  SysResult<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return Failed(errno);
  }

  SysResult<> Link(const std::string& existing, const std::string& name) override {
    if (::link(existing.c_str(), name.c_str()) == 0) return {};
    if (errno == EEXIST) return Failed(errno);
    // FAT and exFAT have no hard links (EPERM), nor do some FUSE file systems.
    return Unsupported(errno);
  }

  SysResult<> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    return Failed(errno);
  }

  SysResult<File> OpenHeld(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    if (auto held = Hold(fd, path); !held) {
      ::close(fd);
      return std::unexpected(held.error());
    }
    return fd;
  }

  SysResult<> RemoveUnheld(const std::string& path) override {
    // Nothing but a regular file is opened: a device may act on an open.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0) return Failed(errno);
    if (!S_ISREG(named.st_mode))
      return std::unexpected(SysError{Failure::kOther, "not a regular file"});
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failed(errno);
    SysResult<> result;
    struct stat held;
    if (::fstat(fd, &held) != 0) {
      result = Failed(errno);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      result = errno == EWOULDBLOCK ? Failed(errno) : Unsupported(errno);
    } else if (::lstat(path.c_str(), &named) != 0) {
      result = Failed(errno);
    } else if (IdentityOf(named) != IdentityOf(held)) {
      // The name was given to another file meanwhile, which this lock says nothing about.
      result = Failed(EWOULDBLOCK);
    } else if (::unlink(path.c_str()) != 0) {
      result = Failed(errno);
    }
    ::close(fd);
    return result;
  }

  SysResult<std::vector<std::string>> List(const std::string& dir) override {
    DIR* stream = ::opendir(DirectoryName(dir));
    if (stream == nullptr) return Failed(errno);
    std::vector<std::string> names;
    while (const dirent* file = ::readdir(stream)) {
      const std::string_view name = file->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
  }

  SysResult<> FlushDirectory(const std::string& dir) override {
    return FlushDirectoryAt(DirectoryName(dir));
  }

  // flock on the directory itself: it leaves nothing on disk and the system frees it when its
  // holder dies. Anyone who may read the directory may take it, as anyone who may write there
  // may stall a run in other ways; the line that a waiting run shows says how to find them.
  // A commit holds it for about a millisecond, so a wait with an end asks again every
  // millisecond; one without an end blocks in the kernel, which wakes it when the holder lets go.
  SysResult<Lock> LockDirectory(const std::string& dir, const Identity&,
                                std::chrono::milliseconds wait) override {
    const int fd = ::open(DirectoryName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Unsupported(errno);
    const auto giveUp = std::chrono::steady_clock::now() + (wait == kForever ? 0ms : wait);
    while (true) {
      const int rc = ::flock(fd, wait == kForever ? LOCK_EX : LOCK_EX | LOCK_NB);
      if (rc == 0) return fd;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ::close(fd);
      // NFS maps flock onto byte-range locks, which need a file open for writing (EBADF).
      if (err == EWOULDBLOCK) return Failed(err);
      return Unsupported(err);
    }
  }

  void Unlock(Lock lock) override { ::close(lock); }

  std::uint32_t ProcessId() override { return static_cast<std::uint32_t>(::getpid()); }

  NameLimit LongestName() override { return {NAME_MAX, false}; }

  // Byte for byte. A mount that ignores case (vfat) takes two spellings for one name, whose
  // leftovers are then only not swept.
  std::string NameForm(std::string_view name) override { return std::string(name); }

  std::string TextFor(Condition condition) override {
    return ErrnoText(condition == Condition::kAccessDenied ? EACCES : EINVAL);
  }

  // Linux lists every lock in /proc/locks, a file's by its device and inode, its holder by the
  // process id that the reader's pid namespace gives it, and none whose holder is not to be seen
  // from there; a process that waits for it has "->" before its line. Elsewhere there is no
  // such list.
  std::optional<std::uint32_t> LockHolder(const std::string&, const Identity& id) override {
    std::ifstream locks("/proc/locks");
    char where[64];
    const auto dev = static_cast<dev_t>(id.volume);
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(dev), minor(dev),
                  static_cast<unsigned long long>(id.file));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, type, kind, mode, file;
      std::uint32_t pid = 0;
      if (fields >> number >> type >> kind >> mode >> pid >> file && type == "FLOCK" &&
          file == where && pid != 0) {
        return pid;
      }
    }
    return std::nullopt;
  }

  // The superuser's fuser sees every process that has the directory open, in any namespace.
  std::string LockHolderHint(const std::string& dir) override {
    return "fuser -v " + std::string(DirectoryName(dir)) + ", as root";
  }

  void Warn(std::string_view line) override { console::WriteError(line); }
};

}  // namespace

DirectoryOps& HostDirectoryOps() {
  static Directories directories;
  return directories;
}

ReplacementOps& HostReplacementOps() {
  static HostOps ops;
  return ops;
}

}  // namespace platform::fs
