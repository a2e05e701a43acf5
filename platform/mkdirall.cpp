#include "platform/mkdirall.h"

#include <optional>
#include <vector>

#include "platform/flush_line.h"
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
  // The directories made, by this run or another at the same moment.
  std::vector<std::size_t> made;
  for (; !missing.empty(); missing.pop_back()) {
    path.append(dir.substr(path.size(), missing.back() - path.size()));
    // Someone else may have made it meanwhile; that is what we wanted.
    if (auto done = ops.Mkdir(path); !done && ops.Stat(path) != DirectoryOps::Kind::kDirectory) {
      return done;
    }
    made.push_back(path.size());
  }
  if (made.empty()) return {};
  // A new directory lasts once the one that holds it is on disk: the parent of each, outermost
  // first. The first's is the directory that was there; each new one holds the next. The
  // innermost's own names are its user's to flush. The buffer grows again, as above.
  std::string_view first = dir.substr(0, made.front());
  while (first.size() > rules.volumeLength(first) && rules.isSeparator(first.back())) {
    first.remove_suffix(1);
  }
  path.assign(first.substr(0, rules.dirLength(first)));
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (i > 0) path.append(dir.substr(path.size(), made[i - 1] - path.size()));
    if (const auto unflushed = ops.FlushDirectory(path)) {
      const std::string shown = path.empty() ? std::string(".") : path;
      if (!unflushed->cannot) return Fail(PathErrorText("sync", shown, unflushed->why));
      ops.Warn(CannotFlushLine(shown, unflushed->why));
    }
  }
  return {};
}

Result<> MkdirAll(std::string_view dir) {
  return MakeDirs(dir, path::HostRules(), HostDirectoryOps());
}

}  // namespace platform::fs
