#include "platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/mkdirall.h"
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

// The names Windows keeps for devices in every directory, whatever the extension and the case:
// "nul.private.key" is the null device. Trailing blanks and dots before the extension are
// dropped as Windows does.
bool IsReservedName(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/:");
  std::string_view stem = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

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

// Every file made here beside a key file is named ".<name>.<16 hex digits>.tmp", where <name>
// is the key file's own name cut to leave room for the rest within a name's 255 characters:
// hidden, never a key file's name, and told apart from anything a user keeps by that form.
constexpr std::size_t kTagDigits = 16;
constexpr std::size_t kNameRoom = 255 - (1 + 1 + kTagDigits + 4);

std::wstring LeftoverPrefix(const std::wstring& target) {
  const std::size_t dirLength = DirectoryOf(target).size();
  return L"." + target.substr(dirLength, kNameRoom) + L".";
}

std::wstring TemporaryName(const std::wstring& target) {
  static unsigned made = 0;
  wchar_t tag[kTagDigits + 8];
  ::swprintf(tag, sizeof tag / sizeof *tag, L"%08lx%08x.tmp", ::GetCurrentProcessId(), ++made);
  return DirectoryOf(target) + LeftoverPrefix(target) + tag;
}

bool IsLeftoverOf(std::wstring_view name, const std::wstring& prefix) {
  if (name.size() != prefix.size() + kTagDigits + 4) return false;
  const auto same = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  if (!same(name.substr(0, prefix.size()), prefix) ||
      !same(name.substr(name.size() - 4), L".tmp")) {
    return false;
  }
  const std::wstring_view tag = name.substr(prefix.size(), kTagDigits);
  return std::all_of(tag.begin(), tag.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
  });
}

// Removes what an earlier run, killed or cut off by a power loss, left beside `target`: files
// staged and old files kept under a second name, of this one name only.
void RemoveLeftovers(const std::wstring& target) {
  const std::wstring dir = DirectoryOf(target);
  const std::wstring prefix = LeftoverPrefix(target);
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        IsLeftoverOf(found.cFileName, prefix)) {
      const std::wstring leftover = dir + found.cFileName;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      ::DeleteFileW(leftover.c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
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
    const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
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
// flushed. `security` is the access list it is created with (none: what the directory passes
// on); errors read "<op> <path>: ...".
struct Written {
  std::wstring name;
  int slot = -1;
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
                      FILE_SHARE_READ | FILE_SHARE_DELETE, security, CREATE_NEW, attributes,
                      nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.slot = slot;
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
  // Nothing may reach a device, not even an open: a serial port would take the key.
  if (IsReservedName(path)) return NotARegularFile(path);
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

  DWORD existing = 0;
  if (Attributes(path, existing)) {
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(PathErrorText("open", path, "is a directory"));
    }
    // Windows refuses to replace a read-only or hidden file; an administrator under Wine, which
    // leaves the check to the host's file permissions, would not be refused. Say it ourselves.
    if ((existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) != 0) {
      return Fail(PathErrorText("open", path, ERROR_ACCESS_DENIED));
    }
    // A file the caller may not write, or not rename over, is one the caller did not mean to
    // have replaced; the same right lets the run remove the second name it keeps for it.
    const HANDLE h = ::CreateFileW(entry->target.c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(PathErrorText("open", path, ::GetLastError()));
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    const bool known = disk && IdOf(h, entry->id);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!disk) return NotARegularFile(path);
    if (!known) return Fail(PathErrorText("open", path, err));
    for (const auto& other : entries_) {
      if (other->existed && other->id == entry->id) {
        return Fail(PathErrorText("open", path, "same file as " + other->name));
      }
    }
    entry->existed = true;
  }

  OwnerOnlyAcl ownerOnly;
  if (secret && ownerOnly.error() != ERROR_SUCCESS) {
    return Fail(PathErrorText("chmod", path, ownerOnly.error()));
  }
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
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
    if (result && (existing & kKept) != 0) {
      const DWORD own = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes;
      ::SetFileAttributesW(entry->temp.name.c_str(), own | (existing & kKept));
    }
    if (!result) {
      RemoveRegistered(entry->temp.name, entry->temp.slot);
      return result;
    }
  }
  entries_.push_back(std::move(entry));
  return {};
}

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
      } else if (::MoveFileExW(entry.kept.name.c_str(), entry.target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        stagedSlots[entry.kept.slot] = nullptr;
        entry.kept.slot = -1;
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
