#include "platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/mkdirall.h"
#include "platform/replacement/ops.h"
#include "platform/windows/error_text.h"
#include "platform/windows/text.h"

namespace platform::fs {

using platform::PathErrorText;
using windows::PathErrorText;
using windows::Widen;

Result<std::string> Getwd() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Fail(windows::SystemText(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return windows::Narrow(buf);
    }
    buf.resize(n);
  }
}

namespace {

// The path as every Windows call gets it: the text as given, with one kind of separator. Paths
// built here put forward slashes after a project path that may hold backslashes, and some
// calls (and Wine's own) take the directory of a path up to its last backslash alone.
std::wstring NativePath(std::string_view path) {
  std::wstring wide = Widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The attributes of `path`, or nothing when a status query on it fails.
bool Attributes(std::string_view path, DWORD& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(NativePath(path).c_str(), GetFileExInfoStandard, &data)) return false;
  attributes = data.dwFileAttributes;
  return true;
}

// An access control list that lets the current user, and no one else, do anything with the
// file but run it: what a mode without group and other bits means here. Wine, which keeps no
// access lists, turns an allowed entry for the owner into the host's user and group bits (under
// the umask) and one for Everyone into all three; leaving out the right to execute keeps the
// key file from becoming a host program and leaves the group no more than reading.
class OwnerOnlyAcl {
 public:
  OwnerOnlyAcl() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      error_ = ::GetLastError();
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
      error_ = ::GetLastError();
    }
    ::CloseHandle(token);
    if (error_ != ERROR_SUCCESS) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS & ~FILE_EXECUTE, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      error_ = ::GetLastError();
    }
  }

  DWORD error() const { return error_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  DWORD error_ = ERROR_SUCCESS;
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

bool Exists(std::string_view path) {
  DWORD attributes;
  return Attributes(path, attributes);
}

namespace {

class Directories final : public DirectoryOps {
 public:
  Kind Stat(const std::string& path) override {
    DWORD attributes;
    if (!Attributes(path, attributes)) return Kind::kMissing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kDirectory : Kind::kOther;
  }
  // No security attributes: the new directory inherits its parent's access rights.
  Result<> Mkdir(const std::string& path) override {
    if (::CreateDirectoryW(NativePath(path).c_str(), nullptr)) return {};
    return Fail(PathErrorText("mkdir", path, ::GetLastError()));
  }
  // Windows says a file in the way of a directory makes the path not found.
  Error NotADirectory(const std::string& path) override {
    return {PathErrorText("mkdir", path, ERROR_PATH_NOT_FOUND)};
  }
  // Windows gives a program no flush of a directory's names.
  std::optional<Unflushed> FlushDirectory(const std::string&) override { return std::nullopt; }
  void Warn(std::string_view line) override { console::WriteError(line); }
};

// --- The replacement's system calls ---------------------------------------------------------

// The longest name of a file that Windows takes, in UTF-16 units.
constexpr std::size_t kNameMax = 255;

std::unexpected<SysError> Failed(DWORD code) {
  Failure kind = Failure::kOther;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = Failure::kExists;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = Failure::kMissing;
  if (code == ERROR_ACCESS_DENIED) kind = Failure::kDenied;
  if (code == ERROR_FILENAME_EXCED_RANGE) kind = Failure::kTooLong;
  return std::unexpected(SysError{kind, windows::SystemText(code)});
}

std::unexpected<SysError> FailedWith(std::string text) {
  return std::unexpected(SysError{Failure::kOther, std::move(text)});
}

std::unexpected<SysError> Unsupported() {
  return std::unexpected(SysError{Failure::kUnsupported, windows::SystemText(ERROR_NOT_SUPPORTED)});
}

// The directory as every call takes it: "." for the working directory, "c:." for a drive's.
std::wstring NativeDirectory(const std::string& dir) {
  std::wstring wide = NativePath(dir);
  if (wide.empty() || wide.back() == L':') wide += L'.';
  return wide;
}

Identity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// What a handle opened for its attributes alone tells: the file's kind, identity and attributes.
struct Information {
  bool disk = false;
  BY_HANDLE_FILE_INFORMATION info{};
};

SysResult<Information> InformationOf(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(::GetLastError());
  Information found;
  found.disk = ::GetFileType(h) == FILE_TYPE_DISK;
  const bool known = !found.disk || ::GetFileInformationByHandle(h, &found.info);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!known) return Failed(err);
  return found;
}

// Wine maps an access list set on an existing file to wider host permission bits than the same
// list given at creation (group write, and read for others).
bool UnderWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Gives `to` the access list of `from`, inherited entries and protection as they are.
DWORD CopyAccessListOf(const std::wstring& from, const std::wstring& to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return err;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                              ? PROTECTED_DACL_SECURITY_INFORMATION
                                              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(to.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl,
                                nullptr);
  ::LocalFree(descriptor);
  return err;
}

// The marks among a file's attributes by which Windows keeps it from being replaced.
Marks MarksIn(DWORD attributes) {
  return {(attributes & FILE_ATTRIBUTE_READONLY) != 0, (attributes & FILE_ATTRIBUTE_HIDDEN) != 0};
}

// Sets the attributes of the file open as `h`, none being FILE_ATTRIBUTE_NORMAL.
bool SetAttributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// How often, and how far apart, a rename over a file open elsewhere is tried: a second in all.
constexpr int kRenameTries = 50;
constexpr DWORD kRenamePauseMs = 20;

// The attributes Windows keeps apart from a file's access list that its replacement takes over.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// --- Holds: byte-range locks that every opener of a file sees -----------------------------------

// Where a run's hold on a file lies: one byte far past any data, since Windows keeps every other
// opener from reading or writing the bytes of a lock. Every opener of the file sees it, in any
// session, on another machine through a share (the server keeps it), and under Wine in another
// prefix too, where Wine lays it on the host's file as a POSIX record lock: an exclusive lock
// through a handle open for writing, which a lock through any handle then meets.
constexpr ULONGLONG kHoldAt = 1ull << 62;

// Takes the hold on the open file `h`, exclusive, waiting for it or not: ERROR_SUCCESS, or why
// not (ERROR_LOCK_VIOLATION: another opener has it).
DWORD TakeHold(HANDLE h, bool wait) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kHoldAt);
  at.OffsetHigh = static_cast<DWORD>(kHoldAt >> 32);
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(h, flags, 0, 1, 0, &at) ? ERROR_SUCCESS : ::GetLastError();
}

void LetGo(HANDLE h) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kHoldAt);
  at.OffsetHigh = static_cast<DWORD>(kHoldAt >> 32);
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

// Whether `err`, from TakeHold, says that the file system has no such locks.
bool NoLocks(DWORD err) {
  return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_INVALID_PARAMETER;
}

// Whether the file open as `h` has lost its name, or is about to: what a sweep does to a file
// that it found unheld.
bool Unnamed(HANDLE h) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return false;
  return info.DeletePending || info.NumberOfLinks == 0;
}

// A pause of about a millisecond, for a wait that polls: on a timer of high resolution where
// Windows has one (10, 1803 on), since Sleep waits for the next tick of the system's clock,
// which may be 15.6 ms away.
void PauseBriefly() {
  constexpr DWORD kHighResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  static const HANDLE timer =
      ::CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;  // 1 ms from now, in 100 ns
  if (timer != nullptr && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
      ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  ::Sleep(1);
}

// The file beside the key files that runs lock to take turns there.
constexpr char kLockFile[] = ".pairforge.lock";

// When the process `process` started, in 100 ns since 1601; 0 where that can't be told.
ULONGLONG StartOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Writes this process's id and start into the lock file open as `h`, which it holds, in place of
// the last holder's: "<id> <start>\n", for a run that waits to name it.
void WriteHolder(HANDLE h) {
  const std::string record = std::to_string(::GetCurrentProcessId()) + " " +
                             std::to_string(StartOf(::GetCurrentProcess())) + "\n";
  OVERLAPPED at{};
  DWORD wrote = 0;
  if (!::WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &wrote, &at)) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = wrote;
  ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
}

// The id of the process that the lock file at `path` names as its holder, where that process
// runs here and is the one that wrote it: a process of another session of Wine, or of another
// machine, is not the one of that id here, and a holder that ended may have left its id to a
// new process.
std::optional<std::uint32_t> HolderOf(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char text[64] = {};
  DWORD n = 0;
  const bool read = ::ReadFile(h, text, sizeof text - 1, &n, nullptr) != 0;
  ::CloseHandle(h);
  unsigned long pid = 0;
  unsigned long long started = 0;
  if (!read || std::sscanf(text, "%lu %llu", &pid, &started) != 2 || started == 0) {
    return std::nullopt;
  }
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  const bool same = StartOf(process) == started;
  ::CloseHandle(process);
  if (!same) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// Handles behind the seam's small numbers, for files open and locks held. A file that Create
// made has the attributes beside it that it is to have once revealed.
class Handles {
 public:
  int Add(HANDLE h, DWORD attributes = 0) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].handle == nullptr) {
        open_[i] = {h, attributes};
        return static_cast<int>(i);
      }
    }
    open_.push_back({h, attributes});
    return static_cast<int>(open_.size() - 1);
  }
  HANDLE Get(int n) {
    const std::lock_guard lock(mutex_);
    return open_.at(static_cast<std::size_t>(n)).handle;
  }
  DWORD Attributes(int n) {
    const std::lock_guard lock(mutex_);
    return open_.at(static_cast<std::size_t>(n)).attributes;
  }
  void SetAttributes(int n, DWORD attributes) {
    const std::lock_guard lock(mutex_);
    open_.at(static_cast<std::size_t>(n)).attributes = attributes;
  }
  HANDLE Take(int n) {
    const std::lock_guard lock(mutex_);
    return std::exchange(open_.at(static_cast<std::size_t>(n)), Open{}).handle;
  }

 private:
  struct Open {
    HANDLE handle = nullptr;
    DWORD attributes = 0;
  };
  std::mutex mutex_;
  std::vector<Open> open_;
};

class HostOps final : public ReplacementOps {
 public:
  // Links are followed, never reported: a key file that is a link is replaced by a file of its
  // own, as a rename over the link does. By name, without a handle: a handle open on the file,
  // even for a moment, makes another run's rename over it fail. Probe, which opens it, tells
  // its identity.
  SysResult<Node> Lstat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(NativePath(path).c_str(), GetFileExInfoStandard, &data)) {
      return Failed(::GetLastError());
    }
    return Node{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Node::Kind::kDirectory
                                                                        : Node::Kind::kRegular};
  }

  SysResult<std::string> ReadLink(const std::string&) override { return Unsupported(); }

  // The attributes come through a handle: Wine reports a file whose name starts with a dot as
  // hidden when asked by its name. A file the caller may not write, or not rename over, can't
  // be opened here.
  SysResult<FileFacts> Probe(const std::string& path, bool identity) override {
    const HANDLE h =
        ::CreateFileW(NativePath(path).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failed(::GetLastError());
    // The identity takes the volume's serial number, which Wine asks of its mount manager, a
    // process of its own; the attributes alone are a call on the handle.
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic;
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    const bool known = disk && (identity ? ::GetFileInformationByHandle(h, &info) != 0
                                         : ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic,
                                                                          sizeof basic) != 0);
    if (known && !identity) info.dwFileAttributes = basic.FileAttributes;
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    FileFacts facts;
    if (!disk) return facts;  // of no kind that is a file's
    if (!known) return Failed(err);
    const DWORD attributes = info.dwFileAttributes;
    facts.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Node::Kind::kDirectory
                                                              : Node::Kind::kRegular;
    if (identity) facts.id = IdentityOf(info);
    facts.metadata.attributes = attributes;
    facts.marks = MarksIn(attributes);
    return facts;
  }

  SysResult<Marks> MarksOf(const std::string& path) override {
    auto found = InformationOf(NativePath(path));
    if (!found) return std::unexpected(found.error());
    return MarksIn(found->info.dwFileAttributes);
  }

  SysResult<Identity> DirectoryIdentity(const std::string& dir) override {
    auto found = InformationOf(NativeDirectory(dir));
    if (!found) return std::unexpected(found.error());
    return IdentityOf(found->info);
  }

  // Deletion in a directory is a matter of its access list alone.
  SysResult<std::optional<Sticky>> StickyOf(const std::string&) override { return std::nullopt; }

  // Owners are security identifiers here, which nothing compares.
  SysResult<User> OwnerOf(const std::string&) override { return Unsupported(); }
  std::optional<Runner> RunsAs() override { return std::nullopt; }

  // Hidden, as a file half made should be, until it is revealed. Shared for deletion, so that an
  // interrupt can remove it while it is being written.
  SysResult<Created> Create(const std::string& path, unsigned perm, bool secret) override {
    // The user's list, made once: it is the same for every file of the run.
    static OwnerOnlyAcl ownerOnly;
    if (secret && ownerOnly.error() != ERROR_SUCCESS) return Failed(ownerOnly.error());
    const DWORD attributes = (perm & 0200) != 0 ? 0 : FILE_ATTRIBUTE_READONLY;
    const HANDLE h = ::CreateFileW(NativePath(path).c_str(), GENERIC_WRITE | WRITE_DAC,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   secret ? ownerOnly.attributes() : nullptr, CREATE_NEW,
                                   attributes | FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failed(::GetLastError());
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return FailedWith("not a regular file");
    }
    // Held at once (see RemoveUnheld). A sweep that took the name in the moment before has it
    // locked still, or has removed it by now: the name is taken, and the next is tried. A file
    // system without such locks makes the file without a hold.
    if (const DWORD held = TakeHold(h, false);
        held == ERROR_LOCK_VIOLATION || (held == ERROR_SUCCESS && Unnamed(h))) {
      ::CloseHandle(h);
      return Failed(ERROR_FILE_EXISTS);
    }
    return Created{handles_.Add(h, attributes), true, std::nullopt};
  }

  // The attributes Windows keeps apart from the access list, through the file's own handle: it
  // stays hidden until it is revealed. A secret's are taken as anyone's.
  SysResult<> TakeMetadata(File file, const Metadata& old, bool) override {
    const DWORD kept = old.attributes & kKeptAttributes;
    if (kept == 0) return {};
    const DWORD attributes = handles_.Attributes(file) | kept;
    if (!SetAttributes(handles_.Get(file), attributes | FILE_ATTRIBUTE_HIDDEN)) {
      return Failed(::GetLastError());
    }
    handles_.SetAttributes(file, attributes);
    return {};
  }

  // Wine turns a list set on an existing file into wider host bits than the file has: there
  // the new file keeps the bits it was made with.
  SysResult<> CopyAccessList(const std::string& from, const std::string& to) override {
    if (UnderWine()) return Unsupported();
    if (const DWORD err = CopyAccessListOf(NativePath(from), NativePath(to));
        err != ERROR_SUCCESS) {
      return Failed(err);
    }
    return {};
  }

  // Where the attribute can't be cleared, the file is revealed all the same if it is not hidden
  // after all (on FAT through FUSE, Wine keeps no attributes, and made it without; it calls every
  // dot name hidden when asked by name, so the handle tells).
  SysResult<> Reveal(File file) override {
    const HANDLE h = handles_.Get(file);
    if (SetAttributes(h, handles_.Attributes(file))) return {};
    const DWORD err = ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0) {
      return {};
    }
    return Failed(err);
  }

  SysResult<File> OpenRead(const std::string& path) override {
    const HANDLE h = ::CreateFileW(NativePath(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failed(::GetLastError());
    return handles_.Add(h);
  }

  SysResult<std::size_t> Write(File file, std::string_view bytes) override {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handles_.Get(file), bytes.data(), chunk, &n, nullptr)) {
      return Failed(::GetLastError());
    }
    return n;
  }

  SysResult<std::size_t> Read(File file, std::span<char> into) override {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (!::ReadFile(handles_.Get(file), into.data(), chunk, &n, nullptr)) {
      return Failed(::GetLastError());
    }
    return n;
  }

  SysResult<> Flush(File file) override {
    if (::FlushFileBuffers(handles_.Get(file))) return {};
    return Failed(::GetLastError());
  }

  SysResult<> Close(File file) override {
    if (::CloseHandle(handles_.Take(file))) return {};
    return Failed(::GetLastError());
  }

  // A file that another process has open for a moment (a run that examines it before it waits
  // for the lock, a scanner) can't be replaced meanwhile: the rename is tried again for a while.
  SysResult<> Rename(const std::string& from, const std::string& to) override {
    const std::wstring source = NativePath(from);
    const std::wstring target = NativePath(to);
    for (int attempt = 0;; ++attempt) {
      if (::MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return {};
      }
      const DWORD err = ::GetLastError();
      if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
          attempt == kRenameTries) {
        return Failed(err);
      }
      ::Sleep(kRenamePauseMs);
    }
  }

  // A handle held open on a file keeps a rename over it from working: an old file that is still
  // to be renamed over can't be held. (Its second name lives only while the run holds the key
  // store's lock, which every other run's sweep waits for.)
  SysResult<File> OpenHeld(const std::string&) override { return Unsupported(); }

  // Every file that Create made is held, through its handle, for as long as that is open, seen
  // by every opener in every session and on every machine (see kHoldAt): a file whose hold can
  // be taken here is no running run's. It goes through the handle that has it locked, so that no
  // other file of its name can be taken for it; an opener here that shares nothing (a run of
  // this session at work on it) holds it as surely. Opened for reading only: under Wine its hold
  // then meets the writer's.
  SysResult<> RemoveUnheld(const std::string& path) override {
    const HANDLE h =
        ::CreateFileW(NativePath(path).c_str(),
                      GENERIC_READ | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_SHARING_VIOLATION) {
        return std::unexpected(SysError{Failure::kBusy, windows::SystemText(err)});
      }
      return Failed(err);
    }
    // Its attributes alone: the volume's serial number takes a call of its own under Wine.
    FILE_BASIC_INFO basic{};
    SysResult<> result;
    if (::GetFileType(h) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      result = FailedWith("not a regular file");
    } else if (const DWORD held = TakeHold(h, false); held == ERROR_LOCK_VIOLATION) {
      result = std::unexpected(SysError{Failure::kBusy, windows::SystemText(held)});
    } else if (held != ERROR_SUCCESS) {
      result = std::unexpected(SysError{NoLocks(held) ? Failure::kUnsupported : Failure::kOther,
                                        windows::SystemText(held)});
    } else {
      // A read-only file (a killed run's, staged read-only) is made writable first.
      FILE_DISPOSITION_INFO gone{TRUE};
      if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        std::ignore = SetAttributes(h, basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
      }
      if (!::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
        result = Failed(::GetLastError());
      }
    }
    ::CloseHandle(h);
    return result;
  }

  // FAT has no hard links: every failure but a name taken says so.
  SysResult<> Link(const std::string& existing, const std::string& name) override {
    if (::CreateHardLinkW(NativePath(name).c_str(), NativePath(existing).c_str(), nullptr)) {
      return {};
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Failed(err);
    return std::unexpected(SysError{Failure::kUnsupported, windows::SystemText(err)});
  }

  // A read-only file (a killed run's, staged read-only) is made writable first.
  SysResult<> Remove(const std::string& path) override {
    const std::wstring wide = NativePath(path);
    if (::DeleteFileW(wide.c_str())) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL)) {
      if (::DeleteFileW(wide.c_str())) return {};
      err = ::GetLastError();
    }
    return Failed(err);
  }

  SysResult<std::vector<std::string>> List(const std::string& dir) override {
    std::wstring pattern = NativePath(dir);
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return Failed(::GetLastError());
    std::vector<std::string> names;
    do {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(windows::Narrow(name));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
  }

  // Windows flushes no directory for a program; MOVEFILE_WRITE_THROUGH put each rename on disk as
  // it was made, which leaves nothing to do.
  SysResult<> FlushDirectory(const std::string&) override { return {}; }

  // A lock on a file of the directory's own, .pairforge.lock, which every run that opens the
  // directory sees, by any spelling of its path: in another session, on another machine through
  // a share, and under Wine in another prefix. The file stays, and holds nothing but the id of
  // the last holder; the lock goes with its holder, however that ends. A wait with an end polls
  // every millisecond or so, since LockFileEx alone waits without one.
  SysResult<Lock> LockDirectory(const std::string& dir, const Identity&,
                                std::chrono::milliseconds wait) override {
    const std::wstring path = NativePath(dir + kLockFile);
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    // Another user's file, which this one may still lock: its id is not written then. Where
    // there is none either, the refusal to make it is what the line says.
    const bool writable = h != INVALID_HANDLE_VALUE;
    const DWORD refused = writable ? ERROR_SUCCESS : ::GetLastError();
    if (refused == ERROR_ACCESS_DENIED) {
      h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return Failed(refused);
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return FailedWith("not a regular file");
    }
    DWORD held = TakeHold(h, wait == kForever);
    if (wait != kForever) {
      const auto giveUp = std::chrono::steady_clock::now() + wait;
      while (held == ERROR_LOCK_VIOLATION && std::chrono::steady_clock::now() < giveUp) {
        PauseBriefly();
        held = TakeHold(h, false);
      }
    }
    if (held != ERROR_SUCCESS) {
      ::CloseHandle(h);
      if (held == ERROR_LOCK_VIOLATION) {
        return std::unexpected(SysError{Failure::kBusy, windows::SystemText(ERROR_TIMEOUT)});
      }
      return std::unexpected(SysError{NoLocks(held) ? Failure::kUnsupported : Failure::kOther,
                                      windows::SystemText(held)});
    }
    if (writable) WriteHolder(h);
    return handles_.Add(h);
  }

  // Let go at once: Windows frees the locks of a handle that is closed only in its own time.
  void Unlock(Lock lock) override {
    const HANDLE h = handles_.Take(lock);
    LetGo(h);
    ::CloseHandle(h);
  }

  std::uint32_t ProcessId() override { return ::GetCurrentProcessId(); }

  // Wine keeps a name on the host's volume in UTF-8, which takes 255 bytes: a longer name is
  // cut short where it ends inside a character, and found nowhere where it does not.
  NameLimit LongestName() override { return {kNameMax, true, UnderWine() ? kNameMax : SIZE_MAX}; }

  // The file system's own rule: each UTF-16 unit upcased by the system's table, the one that
  // LCMapStringEx uses without LCMAP_LINGUISTIC_CASING and that Wine's lookups use too. A letter
  // beyond the BMP, which LCMapStringEx would map, is one the file system keeps as it is.
  std::string NameForm(std::string_view name) override {
    const std::wstring wide = Widen(name);
    std::wstring upper = wide;
    const auto surrogate = [&](std::size_t i) { return wide[i] >= 0xD800 && wide[i] <= 0xDFFF; };
    for (std::size_t at = 0; at < wide.size(); ++at) {
      std::size_t end = at;
      while (end < wide.size() && !surrogate(end)) ++end;
      if (const int length = static_cast<int>(end - at); length > 0) {
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data() + at, length,
                        upper.data() + at, length, nullptr, nullptr, 0);
      }
      at = end;
    }
    return windows::Narrow(upper);
  }

  std::string TextFor(Condition condition) override {
    return windows::SystemText(condition == Condition::kAccessDenied ? ERROR_ACCESS_DENIED
                                                                     : ERROR_INVALID_NAME);
  }

  // The holder that the lock file names, where that process runs here (see HolderOf).
  std::optional<std::uint32_t> LockHolder(const std::string& dir, const Identity&) override {
    return HolderOf(NativePath(dir + kLockFile));
  }

  std::string LockHolderHint(const std::string&) override {
    return "tasklist /fi \"imagename eq pairforge.exe\"";
  }

  void Warn(std::string_view line) override { console::WriteError(line); }

 private:
  Handles handles_;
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
