#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/mkdirall.h"
#include "platform/posix/error_text.h"

namespace platform::fs {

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
  return MakeDirs(dir, PathSyntax::kPosix, directories);
}

Result<> WriteFile(std::string_view path, std::string_view contents, unsigned perm) {
  const std::string name(path);
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErrorText("open", name, errno));

  Result<> result;
  if ((perm & 077) == 0) {
    // A secret may be written into a file that already existed with wider rights: narrow
    // them while the file is still empty.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      result = Fail(PathErrorText("stat", name, errno));
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
      result = Fail(PathErrorText("chmod", name, errno));
    }
  }
  std::size_t done = 0;
  while (result && done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(PathErrorText("write", name, errno));
    } else if (n == 0) {
      result = Fail("short write");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && result && errno != EINTR) {
    result = Fail(PathErrorText("close", name, errno));
  }
  return result;
}

}  // namespace platform::fs
