#include "platform/mkdirall.h"

#include <optional>
#include <vector>

#include "platform/fs.h"

namespace platform::fs {

namespace {

// The length of the parent to create before `path`: `path` without its trailing separators, its
// last element and the separator before it. Nothing when that would leave only a root or a
// volume, or when `path` has a single element.
std::optional<std::size_t> ParentLength(std::string_view path, const path::PathRules& rules) {
  const std::size_t volume = rules.volumeLength(path);
  std::size_t end = path.size();
  while (end > volume && rules.isSeparator(path[end - 1])) --end;
  // Just past the separator before the last element, or at the volume.
  end = rules.dirLength(path.substr(0, end));
  if (end <= volume + 1) return std::nullopt;
  return end - 1;
}

}  // namespace

Result<> MakeDirs(std::string_view dir, const path::PathRules& rules, DirectoryOps& ops) {
  // A device holds no directory, and is not asked: a port's name would open the port.
  if (rules.onADevice(dir)) {
    return std::unexpected(ops.NotADirectory(std::string(dir.substr(0, rules.volumeLength(dir)))));
  }
  // Upward from `dir` until something exists, remembering what is missing. One buffer holds
  // every path handed out: a parent is the buffer cut short, a child the buffer grown again.
  std::string path(dir);
  std::vector<std::size_t> missing;
  while (true) {
    const DirectoryOps::Kind kind = ops.Stat(path);
    if (kind == DirectoryOps::Kind::kDirectory) break;
    if (kind == DirectoryOps::Kind::kOther) return std::unexpected(ops.NotADirectory(path));
    missing.push_back(path.size());
    const std::optional<std::size_t> parent = ParentLength(path, rules);
    if (!parent) break;
    path.resize(*parent);
  }
  // Then downward, outermost first.
  for (; !missing.empty(); missing.pop_back()) {
    path.append(dir.substr(path.size(), missing.back() - path.size()));
    if (auto made = ops.Mkdir(path); !made) {
      // Someone else may have made it meanwhile; that is what we wanted.
      if (ops.Stat(path) == DirectoryOps::Kind::kDirectory) continue;
      return made;
    }
  }
  return {};
}

Result<> MkdirAll(std::string_view dir) {
  return MakeDirs(dir, path::HostRules(), HostDirectoryOps());
}

}  // namespace platform::fs
