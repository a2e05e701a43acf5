/*
 * Works on "/"-separated text alone; a backslash is an ordinary character here. Dir and AbsFrom
 * prepare a string and leave its normal form to Clean, so a change to Clean reaches them too, and
 * the Windows rules built on it.
 */
#include "platform/pathtext.h"

namespace platform::pathtext::posix {

std::string Clean(std::string_view path) {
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
      // Only a name after the kept ".." elements can be undone: "a/../../b" pushes and drops a,
      // keeps one "..", and gives "../b".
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

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text, so "/a" passes "/" on and gives "/" rather than ".".
  return Clean(path.substr(0, slash + 1));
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
    // After a trailing ":" i equals list.size(); find then gives npos and substr an empty last
    // entry.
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
