#include "platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <vector>

#include "platform/mkdirall.h"
#include "platform/windows/error_text.h"
#include "platform/windows/text.h"

namespace platform::fs {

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

bool IsDirectory(std::string_view path) {
  DWORD attributes;
  return Attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// An access control list that lets the current user, and no one else, do anything with the
// file: what a mode without group and other bits means here.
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
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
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
  return MakeDirs(dir, PathSyntax::kWindows, directories);
}

// Permission bits decide the read-only attribute: a file without its owner's write bit is made
// read-only. New files take the access rights their directory passes on to them, and an
// existing file keeps its own, except that a mode without group and other bits (a secret) gets
// an access list of the current user alone, protected from inheritance: from its creation for
// a new file, before anything is written for an existing one.
Result<> WriteFile(std::string_view path, std::string_view contents, unsigned perm) {
  // Windows refuses to replace a read-only or hidden file; an administrator under Wine, which
  // leaves the check to the host's file permissions, would not be refused. Say it ourselves.
  if (DWORD existing; Attributes(path, existing) && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                      (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) != 0) {
    return Fail(PathErrorText("open", path, ERROR_ACCESS_DENIED));
  }
  const DWORD attributes = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const bool secret = (perm & 077) == 0;
  OwnerOnlyAcl ownerOnly;
  if (secret && ownerOnly.error() != ERROR_SUCCESS) {
    return Fail(PathErrorText("chmod", path, ownerOnly.error()));
  }
  const HANDLE h =
      ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE | (secret ? WRITE_DAC : 0),
                    FILE_SHARE_READ | FILE_SHARE_WRITE, secret ? ownerOnly.attributes() : nullptr,
                    CREATE_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && IsDirectory(path)) {
      return Fail("open " + std::string(path) + ": is a directory");
    }
    return Fail(PathErrorText("open", path, err));
  }
  // CREATE_ALWAYS leaves an existing file's access list as it was: replace it while the file is
  // still empty.
  if (secret && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD err = ::SetSecurityInfo(
        h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
        nullptr, ownerOnly.acl(), nullptr);
    if (err != ERROR_SUCCESS) {
      ::CloseHandle(h);
      return Fail(PathErrorText("chmod", path, err));
    }
  }

  Result<> result;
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
  if (!::CloseHandle(h) && result) result = Fail(PathErrorText("close", path, ::GetLastError()));
  return result;
}

}  // namespace platform::fs
