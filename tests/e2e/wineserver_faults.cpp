// Preloaded into a wineserver of the Wine suite, never shipped: makes one rename of the host
// fail, the way a scanner holding the file or a failing disk would. Wine's server performs the
// renames of every program it serves, so this is where a Windows program's MoveFileExW meets
// the host.
//
// The suite steers it through files in the directory named by PAIRFORGE_RENAME_FAULTS:
//   name   holds the file name that a rename's new path must end in; the rename that matches
//          takes the file away (so only one fails) and fails with EIO;
//   hold   when present, the matching rename first creates "reached" and waits for "go"
//          (two minutes at most), so that the program can be killed in the middle of it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Control(const char* file) {
  return std::string(std::getenv("PAIRFORGE_RENAME_FAULTS")) + "/" + file;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The name to fail, taken away as it is read; empty when none is set.
std::string TakeName() {
  const std::string path = Control("name");
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string name(buf, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

bool Matches(const char* newpath, const std::string& name) {
  const std::size_t length = std::strlen(newpath);
  return !name.empty() && length > name.size() && newpath[length - name.size() - 1] == '/' &&
         std::strcmp(newpath + length - name.size(), name.c_str()) == 0;
}

}  // namespace

extern "C" int rename(const char* oldpath, const char* newpath) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  if (std::getenv("PAIRFORGE_RENAME_FAULTS") != nullptr) {
    if (const std::string name = TakeName();
        Matches(newpath, name) && ::unlink(Control("name").c_str()) == 0) {
      if (Exists(Control("hold"))) {
        ::close(::open(Control("reached").c_str(), O_WRONLY | O_CREAT, 0644));
        for (int i = 0; i < 12'000 && !Exists(Control("go")); ++i) ::usleep(10'000);
      }
      errno = EIO;
      return -1;
    }
  }
  return real(oldpath, newpath);
}
