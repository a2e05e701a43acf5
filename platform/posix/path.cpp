#include "platform/path.h"

#include "platform/fs.h"
#include "platform/pathtext.h"

namespace platform::path {

namespace text = pathtext::posix;

std::string Dir(std::string_view path) { return text::Dir(path); }

Result<std::string> Abs(std::string_view path) {
  if (text::IsAbs(path)) return text::Clean(path);
  auto cwd = fs::Getwd();
  if (!cwd) return std::unexpected(cwd.error());
  return text::AbsFrom(*cwd, path);
}

std::vector<std::string> SplitList(std::string_view list) { return text::SplitList(list); }

// POSIX file names are case-sensitive and "/" is the only separator: both are identities.
std::string FoldCase(std::string_view text) { return std::string(text); }

std::string ToSlash(std::string_view text) { return std::string(text); }

}  // namespace platform::path
