#include "platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/console.h"
#include "platform/mkdirall.h"
#include "platform/path/rules.h"
#include "platform/path/text.h"
#include "platform/windows/error_text.h"
#include "platform/windows/staged_files.h"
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
};

}  // namespace

Result<> MkdirAll(std::string_view dir) {
  Directories directories;
  return MakeDirs(dir, path::HostRules(), directories);
}

// --- Staged files ----------------------------------------------------------------------------

namespace {

// The temporary files staged and the second names kept for old files, for the console control
// handler, which runs on a thread of its own: the lock keeps it out while a file is being
// registered or put in place.
SRWLOCK stagedLock = SRWLOCK_INIT;
constexpr int kSlots = 16;
const wchar_t* stagedSlots[kSlots];

class StagedLock {
 public:
  StagedLock() { ::AcquireSRWLockExclusive(&stagedLock); }
  ~StagedLock() { ::ReleaseSRWLockExclusive(&stagedLock); }
  StagedLock(const StagedLock&) = delete;
  StagedLock& operator=(const StagedLock&) = delete;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A colon anywhere after the drive: NTFS takes "a:b.private.key" for the stream
// "b.private.key" of a file "a", never for a file of that name.
bool NamesAStream(const std::wstring& path) {
  std::wstring_view rest = path;
  if (rest.size() >= 4 && IsSeparator(rest[0]) && IsSeparator(rest[1]) &&
      (rest[2] == L'?' || rest[2] == L'.') && IsSeparator(rest[3])) {
    rest.remove_prefix(4);
  }
  if (rest.size() >= 2 && rest[1] == L':' && ((rest[0] | 0x20) >= L'a' && (rest[0] | 0x20) <= L'z'))
    rest.remove_prefix(2);
  return rest.find(L':') != std::wstring_view::npos;
}

Result<> NotARegularFile(std::string_view path) {
  return Fail(PathErrorText("open", path, "not a regular file"));
}

// Where a file lies on its volume: the same for every name and spelling of it.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(HANDLE h, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The directory part of a path with backslashes alone, with its separator ("c:\store\"), or
// the drive of a drive-relative path ("c:"), or nothing for a bare name.
std::wstring DirectoryOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash != std::wstring::npos) return path.substr(0, slash + 1);
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  return {};
}

// The longest name of a file that Windows takes, in UTF-16 units.
constexpr std::size_t kNameMax = 255;

// Every file made here beside a key file is named ".<name>.<pid>-<serial>-<check>.tmp", eight
// hexadecimal digits each, where <name> is the key file's own name, cut to leave room for the
// rest within kNameMax, and <check> a hash of the whole name as names are compared here: hidden,
// never a key file's name, told apart from anything a user keeps by that form, and from the
// files of another key file whose name is cut to the same text.
constexpr std::size_t kTagLength = 8 + 1 + 8 + 1 + 8 + 4;
constexpr std::size_t kNameRoom = kNameMax - 2 - kTagLength;

std::wstring NameOf(const std::wstring& target) {
  return target.substr(DirectoryOf(target).size());
}

std::uint32_t NameCheck(const std::wstring& name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a over the name's case-folded UTF-8
  for (const char c : path::HostRules().foldCase(windows::Narrow(name))) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// ".<name cut>.": the part of a temporary name that comes before its tag.
std::wstring LeftoverPrefix(const std::wstring& name) {
  std::size_t room = std::min(kNameRoom, name.size());
  // Never half of a surrogate pair.
  if (room < name.size() && room > 0 && name[room - 1] >= 0xD800 && name[room - 1] <= 0xDBFF) {
    --room;
  }
  return L"." + name.substr(0, room) + L".";
}

std::wstring TemporaryName(const std::wstring& target) {
  static unsigned made = 0;
  const std::wstring name = NameOf(target);
  wchar_t tag[kTagLength + 1];
  ::swprintf(tag, sizeof tag / sizeof *tag, L"%08lx-%08x-%08lx.tmp", ::GetCurrentProcessId(),
             ++made, static_cast<unsigned long>(NameCheck(name)));
  return DirectoryOf(target) + LeftoverPrefix(name) + tag;
}

bool IsHexDigits(std::wstring_view text) {
  return std::all_of(text.begin(), text.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
  });
}

// The process id in `found`, a temporary name beside the key file `name` (whose prefix and check
// are given), or nothing when it is not one.
bool IsLeftoverOf(std::wstring_view found, const std::wstring& prefix, std::uint32_t check,
                  DWORD& pid) {
  if (found.size() != prefix.size() + kTagLength) return false;
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  const std::wstring_view tag = found.substr(prefix.size());
  if (!same(found.substr(0, prefix.size()), prefix) || !same(tag.substr(kTagLength - 4), L".tmp") ||
      tag[8] != L'-' || tag[17] != L'-' || !IsHexDigits(tag.substr(0, 8)) ||
      !IsHexDigits(tag.substr(9, 8)) || !IsHexDigits(tag.substr(18, 8))) {
    return false;
  }
  if (std::wcstoul(std::wstring(tag.substr(18, 8)).c_str(), nullptr, 16) != check) return false;
  pid = std::wcstoul(std::wstring(tag.substr(0, 8)).c_str(), nullptr, 16);
  return true;
}

// Whether the process `pid` still runs: its files are its own, whatever lock it holds or not.
bool IsRunning(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

// Removes what an earlier run, killed or cut off by a power loss, left beside `target`: files
// staged and old files kept under a second name, of this one name only, and of no process
// that still runs (this one included).
void RemoveLeftovers(const std::wstring& target) {
  const std::wstring dir = DirectoryOf(target);
  const std::wstring name = NameOf(target);
  const std::wstring prefix = LeftoverPrefix(name);
  const std::uint32_t check = NameCheck(name);
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    DWORD pid = 0;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        IsLeftoverOf(found.cFileName, prefix, check, pid) && !IsRunning(pid)) {
      const std::wstring leftover = dir + found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      ::DeleteFileW(leftover.c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// How long a run waits for the key store without a word.
constexpr DWORD kQuietWaitMs = 2000;

std::string WaitingLine(std::string_view store) {
  return "pairforge: waiting for another run that is writing into " + std::string(store) +
         " (Ctrl+C stops waiting; tasklist /fi \"imagename eq pairforge.exe\" lists the runs)\n";
}

// Runs that write into one key store take turns: each holds a mutex named after the store's
// place on its volume, which every spelling of its path leads to, from its first file staged
// until all are in place. Windows releases it when its holder ends in any way, and it leaves
// nothing on disk.
class StoreLock {
 public:
  static Result<std::unique_ptr<StoreLock>> Take(const FileId& store, std::string_view path) {
    wchar_t name[64];
    ::swprintf(name, sizeof name / sizeof *name, L"Local\\pairforge.keystore.%08lx.%08lx%08lx",
               store.volume, store.high, store.low);
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return Fail(PathErrorText("open", path, ::GetLastError()));
    // An abandoned mutex is taken all the same: its holder ended, and what it left is cleared.
    // A holder that takes long may be stopped, or waiting itself: after a moment one line says
    // what this run waits for, and it waits on, until Ctrl+C ends it.
    DWORD waited = ::WaitForSingleObject(mutex, kQuietWaitMs);
    if (waited == WAIT_TIMEOUT) {
      console::WriteError(WaitingLine(pathtext::windows::Dir(path)));
      waited = ::WaitForSingleObject(mutex, INFINITE);
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      const DWORD err = waited == WAIT_FAILED ? ::GetLastError() : ERROR_TIMEOUT;
      ::CloseHandle(mutex);
      return Fail(PathErrorText("open", path, err));
    }
    return std::unique_ptr<StoreLock>(new StoreLock(store, mutex));
  }
  ~StoreLock() {
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  const FileId& store() const { return store_; }

 private:
  StoreLock(const FileId& store, HANDLE mutex) : store_(store), mutex_(mutex) {}
  FileId store_;
  HANDLE mutex_;
};

// The identity of the directory that `target` lies in.
Result<FileId> DirectoryId(const std::wstring& target, std::string_view path) {
  std::wstring dir = DirectoryOf(target);
  if (dir.empty() || dir.back() == L':') dir += L'.';
  const HANDLE h = ::CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathErrorText("open", path, ::GetLastError()));
  FileId id;
  const bool known = IdOf(h, id);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!known) return Fail(PathErrorText("open", path, err));
  return id;
}

// A slot for the console control handler; none free is too many files at once.
int Register(const std::wstring& file) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (stagedSlots[slot] == nullptr) {
      stagedSlots[slot] = file.c_str();
      return slot;
    }
  }
  return -1;
}

void RemoveRegistered(const std::wstring& file, int& slot) {
  if (slot < 0) return;
  const StagedLock lock;
  ::DeleteFileW(file.c_str());
  stagedSlots[slot] = nullptr;
  slot = -1;
}

// Wine maps an access list set on an existing file to wider host permission bits than the same
// list given at creation (group write, and read for others).
bool UnderWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// A new file beside `target`, registered for removal, written with all of `contents` and
// flushed; hidden, as a file half made should be, until Reveal. `security` is the access list it is
// created with (none: what the directory passes on); errors read "<op> <path>: ...".
struct Written {
  std::wstring name;
  int slot = -1;
  bool hidden = false;  // made here, and so hidden; a hard link is its file's own
};

Result<> WriteTemporary(const std::wstring& target, std::string_view path,
                        std::string_view contents, SECURITY_ATTRIBUTES* security, DWORD attributes,
                        Written& out) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    out.name = TemporaryName(target);
    const StagedLock lock;
    const int slot = Register(out.name);
    if (slot < 0) return Fail(PathErrorText("open", path, ERROR_TOO_MANY_OPEN_FILES));
    // Shared for deletion, so that an interrupt can remove it while it is being written.
    h = ::CreateFileW(out.name.c_str(), GENERIC_WRITE | (security != nullptr ? WRITE_DAC : 0),
                      FILE_SHARE_READ | FILE_SHARE_DELETE, security, CREATE_NEW,
                      (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.slot = slot;
      out.hidden = true;
    } else {
      stagedSlots[slot] = nullptr;
      if (const DWORD err = ::GetLastError();
          (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 100) {
        return Fail(PathErrorText("open", path, err));
      }
    }
  }
  Result<> result;
  if (::GetFileType(h) != FILE_TYPE_DISK) result = NotARegularFile(path);
  std::size_t done = 0;
  while (result && done < contents.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
    if (!::WriteFile(h, contents.data() + done, chunk, &n, nullptr)) {
      result = Fail(PathErrorText("write", path, ::GetLastError()));
    } else if (n == 0) {
      result = Fail("short write");
    } else {
      done += n;
    }
  }
  if (result && !::FlushFileBuffers(h))
    result = Fail(PathErrorText("sync", path, ::GetLastError()));
  if (!::CloseHandle(h) && result) result = Fail(PathErrorText("close", path, ::GetLastError()));
  if (!result) RemoveRegistered(out.name, out.slot);
  return result;
}

// Gives a file made by WriteTemporary the attributes it is to have under its lasting name.
DWORD Reveal(const Written& file, DWORD attributes) {
  if (!file.hidden || ::SetFileAttributesW(file.name.c_str(),
                                           attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// The whole of a file, for a copy of it; the buffer is wiped when it goes.
class FileBytes {
 public:
  ~FileBytes() { ::SecureZeroMemory(bytes_.data(), bytes_.size()); }
  DWORD Read(const std::wstring& file) {
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD err = ERROR_SUCCESS;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h, &size) || size.QuadPart > (1 << 24)) {
      err = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_FILE_TOO_LARGE;
    } else {
      bytes_.resize(static_cast<std::size_t>(size.QuadPart));
      DWORD n = 0;
      if (!::ReadFile(h, bytes_.data(), static_cast<DWORD>(bytes_.size()), &n, nullptr)) {
        err = ::GetLastError();
      } else {
        bytes_.resize(n);
      }
    }
    ::CloseHandle(h);
    return err;
  }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// Gives `to` the access list of `from`, inherited entries and protection as they are.
DWORD CopyAccessList(const std::wstring& from, const std::wstring& to) {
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

// A second name for the file at `target`: a link where the file system has them, otherwise a copy
// of its bytes, as private as the new file would be. A failure reads "rename <path>: ...": the
// replacement can't be undone.
Result<> KeepOld(const std::wstring& target, std::string_view path, bool secret, Written& kept) {
  {
    const StagedLock lock;
    kept.name = TemporaryName(target);
    kept.slot = Register(kept.name);
    if (kept.slot < 0) {
      return Fail(PathErrorText("rename", path, ERROR_TOO_MANY_OPEN_FILES));
    }
    if (::CreateHardLinkW(kept.name.c_str(), target.c_str(), nullptr)) return {};
    stagedSlots[kept.slot] = nullptr;
    kept.slot = -1;
  }
  FileBytes old;
  if (const DWORD err = old.Read(target); err != ERROR_SUCCESS) {
    return Fail(PathErrorText("rename", path, err));
  }
  OwnerOnlyAcl ownerOnly;
  if (secret && ownerOnly.error() != ERROR_SUCCESS) {
    return Fail(PathErrorText("rename", path, ownerOnly.error()));
  }
  return WriteTemporary(target, path, old.view(), secret ? ownerOnly.attributes() : nullptr,
                        FILE_ATTRIBUTE_NORMAL, kept);
}

}  // namespace

// This host's replacement, until it runs over the shared one.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { Discard(); }
  Result<> Stage(std::string_view path, std::string_view contents, unsigned perm);
  Result<> Commit();

 private:
  struct Entry;
  void Discard();
  std::vector<std::unique_ptr<Entry>> entries_;
};

struct Replacement::Entry {
  std::string name;  // as the caller gave it, for every error line
  std::wstring target;
  Written temp;
  Written kept;  // a second name of the file replaced, until the commit is done
  bool existed = false;
  bool secret = false;
  DWORD attributes = 0;              // what the new file is to have once in place
  FileId id;                         // of the file replaced
  std::unique_ptr<StoreLock> store;  // held when this entry was the first into its directory
};

StagedFiles::StagedFiles() : replacement_(std::make_unique<Replacement>()) {}
StagedFiles::~StagedFiles() = default;
Result<> StagedFiles::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  return replacement_->Stage(path, contents, perm);
}
Result<> StagedFiles::Commit() { return replacement_->Commit(); }

void Replacement::Discard() {
  for (const auto& entry : entries_) {
    RemoveRegistered(entry->temp.name, entry->temp.slot);
    RemoveRegistered(entry->kept.name, entry->kept.slot);
  }
  // The store locks go last, with the entries.
  entries_.clear();
}

// Permission bits decide the read-only attribute: a file without its owner's write bit is made
// read-only. A new file takes the access rights its directory passes on to it, and one that
// replaces a file takes that file's access list and the attributes Windows keeps apart from
// it; a mode without group and other bits (a secret) gets an access list of the current user
// alone, protected from inheritance, from the creation of the file that holds it.
Result<> Replacement::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  auto entry = std::make_unique<Entry>();
  entry->name = std::string(path);
  entry->target = NativePath(path);
  if (NamesAStream(entry->target)) return Fail(PathErrorText("open", path, ERROR_INVALID_NAME));
  // Nothing may reach a device, not even an open: a serial port would take the key, and a
  // console would take the file's place.
  if (pathtext::windows::NamesADevice(path)) return NotARegularFile(path);
  if (const std::size_t length = NameOf(entry->target).size(); length > kNameMax) {
    return Fail(PathErrorText("open", path,
                              "file name too long: " + std::to_string(length) +
                                  " UTF-16 characters, at most " + std::to_string(kNameMax)));
  }
  const bool secret = (perm & 077) == 0;
  entry->secret = secret;

  auto store = DirectoryId(entry->target, path);
  if (!store) return std::unexpected(store.error());
  const bool locked = std::any_of(entries_.begin(), entries_.end(), [&](const auto& other) {
    return other->store && other->store->store() == *store;
  });
  if (!locked) {
    auto lock = StoreLock::Take(*store, path);
    if (!lock) return std::unexpected(lock.error());
    entry->store = std::move(*lock);
  }
  RemoveLeftovers(entry->target);

  // The attributes come through a handle: Wine reports a file whose name starts with a dot as
  // hidden when asked by its name, not through its handle, and that is how Windows would too.
  DWORD existing = 0;
  if (const HANDLE h = ::CreateFileW(entry->target.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    const bool known = disk && ::GetFileInformationByHandle(h, &info);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!disk) return NotARegularFile(path);
    if (!known) return Fail(PathErrorText("open", path, err));
    existing = info.dwFileAttributes;
    entry->id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(PathErrorText("open", path, "is a directory"));
    }
    // Windows refuses to replace a read-only or hidden file; an administrator under Wine, which
    // leaves the check to the host's file permissions, would not be refused. Say it ourselves,
    // and say why.
    if (const DWORD kept = existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        kept != 0) {
      const char* which = kept == FILE_ATTRIBUTE_READONLY ? "read-only"
                          : kept == FILE_ATTRIBUTE_HIDDEN ? "hidden"
                                                          : "read-only and hidden";
      return Fail(windows::PathErrorText("open", path, ERROR_ACCESS_DENIED) + " (the file is " +
                  which + ")");
    }
    // A file the caller may not write, or not rename over, is one the caller did not mean to
    // have replaced; the same right lets the run remove the second name it keeps for it.
    const HANDLE w = ::CreateFileW(entry->target.c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE) return Fail(PathErrorText("open", path, ::GetLastError()));
    ::CloseHandle(w);
    for (const auto& other : entries_) {
      if (other->existed && other->id == entry->id) {
        return Fail(PathErrorText("open", path, "same file as " + other->name));
      }
    }
    entry->existed = true;
  } else if (const DWORD err = ::GetLastError();
             err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
    return Fail(PathErrorText("open", path, err));
  }

  OwnerOnlyAcl ownerOnly;
  if (secret && ownerOnly.error() != ERROR_SUCCESS) {
    return Fail(PathErrorText("chmod", path, ownerOnly.error()));
  }
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  entry->attributes = attributes & ~FILE_ATTRIBUTE_NORMAL;
  if (auto written =
          WriteTemporary(entry->target, path, contents, secret ? ownerOnly.attributes() : nullptr,
                         attributes, entry->temp);
      !written) {
    return written;
  }
  if (entry->existed) {
    Result<> result;
    // Wine turns a list set afterwards into wider host bits than the file has; there the new
    // file keeps the bits it was made with.
    if (!secret && !UnderWine()) {
      if (const DWORD err = CopyAccessList(entry->target, entry->temp.name); err != ERROR_SUCCESS)
        result = Fail(PathErrorText("chmod", path, err));
    }
    constexpr DWORD kKept = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    entry->attributes |= existing & kKept;
    if (!result) {
      RemoveRegistered(entry->temp.name, entry->temp.slot);
      return result;
    }
  }
  entries_.push_back(std::move(entry));
  return {};
}

namespace {

// The old file of `entry` could not get its name back: the second name kept for it is now the
// only one, and it stays, under a name that no later run takes for a leftover where it can be
// given one. What the line adds to the failure that caused it.
std::string KeepBackup(const std::wstring& target, std::string_view name, Written& kept,
                       DWORD err) {
  std::wstring backup = kept.name;
  std::string where = windows::Narrow(backup);
  const std::wstring visible = target + L".old";
  if (::MoveFileExW(backup.c_str(), visible.c_str(), MOVEFILE_WRITE_THROUGH)) {
    backup = visible;
    where = std::string(name) + ".old";
  }
  Reveal({backup, -1, kept.hidden}, 0);
  stagedSlots[kept.slot] = nullptr;
  kept.slot = -1;
  return "; the old " + std::string(name) + " could not be put back (" + windows::SystemText(err) +
         "), it stays as " + where;
}

}  // namespace

// Each file takes its name in one rename over the old one, so that the name always holds a
// whole file, the old or the new.
Result<> Replacement::Commit() {
  Result<> result;
  // Every old file but the last keeps a second name until all are in place, so that a failing
  // rename of a later file can give it its name back.
  for (std::size_t i = 0; result && i + 1 < entries_.size(); ++i) {
    Entry& entry = *entries_[i];
    if (entry.existed) result = KeepOld(entry.target, entry.name, entry.secret, entry.kept);
  }
  // Hidden no longer, just before they take their names.
  for (std::size_t i = 0; result && i < entries_.size(); ++i) {
    const Entry& entry = *entries_[i];
    if (const DWORD err = Reveal(entry.temp, entry.attributes); err != ERROR_SUCCESS) {
      result = Fail(PathErrorText("chmod", entry.name, err));
    }
  }
  if (result) {
    const StagedLock lock;
    std::size_t placed = 0;
    for (; placed < entries_.size(); ++placed) {
      Entry& entry = *entries_[placed];
      if (!::MoveFileExW(entry.temp.name.c_str(), entry.target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result = Fail(PathErrorText("rename", entry.name, ::GetLastError()));
        break;
      }
      stagedSlots[entry.temp.slot] = nullptr;
      entry.temp.slot = -1;
    }
    // The names already given new files get their old ones back, or none where none was.
    while (!result && placed > 0) {
      Entry& entry = *entries_[--placed];
      if (!entry.existed) {
        ::DeleteFileW(entry.target.c_str());
        continue;
      }
      // A copy is hidden, which the old file was not.
      Reveal(entry.kept, 0);
      if (::MoveFileExW(entry.kept.name.c_str(), entry.target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        stagedSlots[entry.kept.slot] = nullptr;
        entry.kept.slot = -1;
      } else {
        const DWORD err = ::GetLastError();
        result.error().message += KeepBackup(entry.target, entry.name, entry.kept, err);
      }
    }
  }
  Discard();
  return result;
}

}  // namespace platform::fs

namespace platform::windows {

void RemoveStagedFiles() noexcept {
  // Never released: the process ends with the lock held, so nothing is staged after this.
  ::AcquireSRWLockExclusive(&fs::stagedLock);
  for (const wchar_t*& slot : fs::stagedSlots) {
    if (slot != nullptr) ::DeleteFileW(slot);
    slot = nullptr;
  }
}

}  // namespace platform::windows
