#include "platform/mkdirall.h"

#include <optional>
#include <vector>

#include "platform/pathtext.h"

namespace platform::fs {

namespace {

bool IsSeparator(char c, PathSyntax syntax) {
  return c == '/' || (syntax == PathSyntax::kWindows && c == '\\');
}

// The length of the parent to create before `path`: `path` without its trailing separators, its
// last element and the separator before it. Nothing when that would leave only a root or a
// volume, or when `path` has a single element.
std::optional<std::size_t> ParentLength(std::string_view path, PathSyntax syntax) {
  const std::size_t volume =
      syntax == PathSyntax::kWindows ? pathtext::windows::VolumeName(path).size() : 0;
  std::size_t end = path.size();
  while (end > volume && IsSeparator(path[end - 1], syntax)) --end;
  while (end > volume && !IsSeparator(path[end - 1], syntax)) --end;
  // `end` is now just past the separator before the last element, or at the volume.
  if (end <= volume + 1) return std::nullopt;
  return end - 1;
}

}  // namespace

Result<> MakeDirs(std::string_view dir, PathSyntax syntax, DirectoryOps& ops) {
  // Upward from `dir` until something exists, remembering what is missing. One buffer holds
  // every path handed out: a parent is the buffer cut short, a child the buffer grown again.
  std::string path(dir);
  std::vector<std::size_t> missing;
  while (true) {
    const DirectoryOps::Kind kind = ops.Stat(path);
    if (kind == DirectoryOps::Kind::kDirectory) break;
    if (kind == DirectoryOps::Kind::kOther) return std::unexpected(ops.NotADirectory(path));
    missing.push_back(path.size());
    const std::optional<std::size_t> parent = ParentLength(path, syntax);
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

}  // namespace platform::fs
