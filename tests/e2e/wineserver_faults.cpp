// Preloaded into a wineserver of the Wine suite, never shipped: makes one rename of the host
// fail, the way a scanner holding the file or a failing disk would. Wine's server performs the
// renames of every program it serves, so this is where a Windows program's MoveFileExW meets
// the host.
//
// The suite steers it through files in the directory named by PAIRFORGE_RENAME_FAULTS:
//   name   holds the file names, one a line, that renames' new paths must end in, in turn: the
//          rename that matches the first takes that line away (the file, with the last one)
//          and fails with EIO, so that each line makes one rename fail;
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

// The lines of the file of names; none when it is absent.
std::string ReadNames() {
  std::FILE* f = std::fopen(Control("name").c_str(), "r");
  if (f == nullptr) return {};
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

// The next name to fail; empty when none is set.
std::string FirstName(const std::string& names) {
  std::string name = names.substr(0, names.find('\n'));
  while (!name.empty() && name.back() == '\r') name.pop_back();
  return name;
}

// Takes the first name away, and the file with the last; false when another took it first.
bool TakeFirstName(const std::string& names) {
  const std::size_t end = names.find('\n');
  const std::string rest = end == std::string::npos ? "" : names.substr(end + 1);
  if (rest.find_first_not_of("\r\n") == std::string::npos) {
    return ::unlink(Control("name").c_str()) == 0;
  }
  std::FILE* f = std::fopen(Control("name").c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(rest.data(), 1, rest.size(), f) == rest.size();
  return std::fclose(f) == 0 && written;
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
    if (const std::string names = ReadNames();
        Matches(newpath, FirstName(names)) && TakeFirstName(names)) {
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
