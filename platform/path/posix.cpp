#include "platform/path/rules.h"
#include "platform/path/text.h"

namespace platform::pathtext::posix {

namespace {

// True when Clean would give `path` back as it is. Leading ".." elements are left to Clean.
// One pass over the characters, without a call for each element.
bool IsClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  std::size_t elemStart = path.front() == '/' ? 1 : 0;
  for (std::size_t i = elemStart; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t length = i - elemStart;
    if (length == 0) return false;
    if (length <= 2 && path[elemStart] == '.' && path[i - 1] == '.') return false;  // . or ..
    elemStart = i + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view path) {
  // Most paths are clean already; the walk up to the root asks for each of its parents, which
  // must not cost the path's whole length again and again in splitting.
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path, which stay
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::size_t DirLength(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

std::string Dir(std::string_view path) {
  const std::size_t length = DirLength(path);
  if (length == 0) return ".";
  // Without the separator, which Clean would drop, so that a clean parent stays as it is.
  return length == 1 ? "/" : Clean(path.substr(0, length - 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string AbsFrom(std::string_view cwd, std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string joined(cwd);
  joined += '/';
  joined += path;
  return Clean(joined);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty()) return entries;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = list.find(':', i);
    if (j == std::string_view::npos) {
      entries.emplace_back(list.substr(i));
      return entries;
    }
    entries.emplace_back(list.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace platform::pathtext::posix

namespace platform::path {

constexpr PathRules kPosixRules = {
    .name = "posix",
    .isSeparator = [](char c) { return c == '/'; },
    .volumeLength = [](std::string_view) -> std::size_t { return 0; },
    .clean = pathtext::posix::Clean,
    .dirLength = pathtext::posix::DirLength,
    .dir = pathtext::posix::Dir,
    .isAbs = pathtext::posix::IsAbs,
    .absFrom = pathtext::posix::AbsFrom,
    .splitList = pathtext::posix::SplitList,
    .listSeparator = ':',
    .quote = '\0',
    // Case-sensitive names and "/" as the only separator: both are the text itself.
    .foldCase = [](std::string_view text) { return std::string(text); },
    .toSlash = [](std::string_view text) { return std::string(text); },
    // A device is a file of its own kind, which a status query tells.
    .namesADevice = [](std::string_view) { return false; },
    .namesAStream = [](std::string_view) { return false; },
    .onADevice = [](std::string_view) { return false; },
};

}  // namespace platform::path
