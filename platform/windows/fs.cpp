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

// The attributes of `path`, or nothing when a status query on it fails.
bool Attributes(std::string_view path, DWORD& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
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
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr)) return {};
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

// The temporary files staged and not yet put in place, for the console control handler, which
// runs on a thread of its own: the lock keeps it out while a file is being registered or put in
// place.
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

Result<> NotARegularFile(std::string_view path) {
  return Fail(PathErrorText("open", path, "not a regular file"));
}

// A name for a temporary file beside `path` that no key file has: hidden by its leading dot,
// ending in ".tmp", and within the usual limit on a name's length.
std::wstring TemporaryName(const std::wstring& path, unsigned attempt) {
  static unsigned made = 0;
  wchar_t suffix[40];
  ::swprintf(suffix, sizeof suffix / sizeof *suffix, L".%lx-%x-%x.tmp", ::GetCurrentProcessId(),
             ++made, attempt);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::size_t dirLength = slash == std::wstring::npos ? 0 : slash + 1;
  const std::size_t room = MAX_PATH - 6 - std::wcslen(suffix);
  std::wstring name = path.substr(0, dirLength);
  name += L'.';
  name.append(path, dirLength, room);
  name += suffix;
  return name;
}

void RemoveTemporary(const std::wstring& temp, int slot) {
  const StagedLock lock;
  ::DeleteFileW(temp.c_str());
  stagedSlots[slot] = nullptr;
}

// Wine maps an access list set on an existing file to wider host permission bits than the same
// list given at creation (group write, and read for others), and ReplaceFileW there keeps the
// new file's own bits, so only real Windows gets the list set afterwards.
bool UnderWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

Result<> SetOwnerOnly(const std::wstring& file, std::string_view path) {
  OwnerOnlyAcl ownerOnly;
  DWORD err = ownerOnly.error();
  if (err == ERROR_SUCCESS) {
    err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, ownerOnly.acl(), nullptr);
  }
  if (err != ERROR_SUCCESS) return Fail(PathErrorText("chmod", path, err));
  return {};
}

}  // namespace

struct StagedFiles::Entry {
  std::string name;  // as the caller gave it, for every error line
  std::wstring target;
  std::wstring temp;
  bool existed = false;
  DWORD attributes = 0;  // of the file replaced
  bool secret = false;
  int slot = -1;
};

StagedFiles::StagedFiles() = default;
StagedFiles::~StagedFiles() { Discard(); }

void StagedFiles::Discard() {
  for (const auto& entry : entries_) {
    if (entry->slot >= 0) RemoveTemporary(entry->temp, entry->slot);
  }
  entries_.clear();
}

// Permission bits decide the read-only attribute: a file without its owner's write bit is made
// read-only. A new file takes the access rights its directory passes on to it, and an existing
// one keeps its own, which ReplaceFileW carries over; a mode without group and other bits (a
// secret) gets an access list of the current user alone, protected from inheritance, from the
// creation of the file that holds it.
Result<> StagedFiles::Stage(std::string_view path, std::string_view contents, unsigned perm) {
  // Nothing may reach a device, not even an open: a serial port would take the key.
  if (IsReservedName(path)) return NotARegularFile(path);
  auto entry = std::make_unique<Entry>();
  entry->name = std::string(path);
  entry->target = Widen(path);
  entry->secret = (perm & 077) == 0;
  if (DWORD existing; Attributes(path, existing)) {
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Fail(PathErrorText("open", path, "is a directory"));
    }
    // Windows refuses to replace a read-only or hidden file; an administrator under Wine, which
    // leaves the check to the host's file permissions, would not be refused. Say it ourselves.
    if ((existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) != 0) {
      return Fail(PathErrorText("open", path, ERROR_ACCESS_DENIED));
    }
    // A file the caller may not write is one the caller did not mean to have replaced.
    const HANDLE h = ::CreateFileW(entry->target.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(PathErrorText("open", path, ::GetLastError()));
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    ::CloseHandle(h);
    if (!disk) return NotARegularFile(path);
    entry->existed = true;
    entry->attributes = existing;
  }

  OwnerOnlyAcl ownerOnly;
  if (entry->secret && ownerOnly.error() != ERROR_SUCCESS) {
    return Fail(PathErrorText("chmod", path, ownerOnly.error()));
  }
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    entry->temp = TemporaryName(entry->target, attempt);
    const StagedLock lock;
    int slot = 0;
    while (slot < kSlots && stagedSlots[slot] != nullptr) ++slot;
    if (slot == kSlots) return Fail(PathErrorText("open", path, ERROR_TOO_MANY_OPEN_FILES));
    // Shared for deletion, so that an interrupt can remove it while it is being written.
    h = ::CreateFileW(entry->temp.c_str(), GENERIC_WRITE | (entry->secret ? WRITE_DAC : 0),
                      FILE_SHARE_READ | FILE_SHARE_DELETE,
                      entry->secret ? ownerOnly.attributes() : nullptr, CREATE_NEW, attributes,
                      nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      stagedSlots[slot] = entry->temp.c_str();
      entry->slot = slot;
    } else if (const DWORD err = ::GetLastError();
               (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 100) {
      return Fail(PathErrorText("open", path, err));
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
  if (!result) {
    RemoveTemporary(entry->temp, entry->slot);
    return result;
  }
  entries_.push_back(std::move(entry));
  return {};
}

Result<> StagedFiles::Commit() {
  Result<> result;
  {
    const StagedLock lock;
    // The old file of every name but the last is moved to a hidden name until all are in place,
    // so that a replacement that fails can put the earlier names back as they were.
    const int count = static_cast<int>(entries_.size());
    std::vector<std::wstring> kept(entries_.size());
    int placed = 0;
    for (int i = 0; i < count && result; ++i) {
      Entry& entry = *entries_[i];
      std::wstring& old = kept[static_cast<std::size_t>(i)];
      if (entry.existed) {
        if (i + 1 < count) old = TemporaryName(entry.target, 1000 + static_cast<unsigned>(i));
        // ReplaceFileW gives the new file the old one's access list: narrow that first, so
        // that the new key is never under a wider one.
        const bool narrow = entry.secret && !UnderWine();
        if (narrow) result = SetOwnerOnly(entry.target, entry.name);
        if (result && !::ReplaceFileW(entry.target.c_str(), entry.temp.c_str(),
                                      old.empty() ? nullptr : old.c_str(),
                                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
          result = Fail(PathErrorText("rename", entry.name, ::GetLastError()));
          old.clear();
        }
        if (result) placed = i + 1;
        if (result && narrow) result = SetOwnerOnly(entry.target, entry.name);
        // Windows carries the replaced file's attributes over; Wine does not, so say them again.
        constexpr DWORD kKept = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        if (DWORD now;
            result && Attributes(entry.name, now) && (now & kKept) != (entry.attributes & kKept)) {
          const DWORD want = (now & ~kKept) | (entry.attributes & kKept);
          ::SetFileAttributesW(entry.target.c_str(), want != 0 ? want : FILE_ATTRIBUTE_NORMAL);
        }
      } else if (!::MoveFileExW(entry.temp.c_str(), entry.target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        result = Fail(PathErrorText("rename", entry.name, ::GetLastError()));
      } else {
        placed = i + 1;
      }
      if (placed == i + 1) {
        stagedSlots[entry.slot] = nullptr;
        entry.slot = -1;
      }
    }
    for (int i = placed - 1; !result && i >= 0; --i) {
      std::wstring& old = kept[static_cast<std::size_t>(i)];
      if (!old.empty()) {
        if (::MoveFileExW(old.c_str(), entries_[i]->target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          old.clear();
        }
      } else if (!entries_[i]->existed) {
        ::DeleteFileW(entries_[i]->target.c_str());
      }
    }
    for (const std::wstring& old : kept) {
      if (!old.empty()) ::DeleteFileW(old.c_str());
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
