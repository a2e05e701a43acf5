#include "utils/path.h"

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace utils {

namespace {

// The resolved project path; empty until a resolution gives a non-empty answer.
std::string projPath;

class ProcessSources final : public ProjectSources {
 public:
  std::string ProgramPath() const override {
    const auto& args = platform::env::Args();
    return args.empty() ? std::string() : args.front();
  }
  std::string Getenv(std::string_view name) const override { return platform::env::Get(name); }
  platform::Result<std::string> Abs(std::string_view path) const override {
    return platform::path::Abs(path);
  }
  bool Exists(std::string_view path) const override { return IsFileOrDirectoryExist(path); }
};

std::string Resolve(const ProjectSources& sources) {
  auto absolute = sources.Abs(platform::path::Dir(sources.ProgramPath()));
  if (!absolute) return {};
  const std::string dir = platform::path::FoldCase(*absolute);

  // Empty entries are skipped: an empty prefix would match every directory.
  for (const std::string& entry : platform::path::SplitList(sources.Getenv("GOPATH"))) {
    if (entry.empty()) continue;
    std::string prefix = platform::path::FoldCase(entry);
    if (dir.starts_with(prefix)) return prefix;
  }

  if (const std::string gomod = sources.Getenv("GOMOD"); !gomod.empty()) {
    auto moduleDir = sources.Abs(platform::path::Dir(gomod));
    return moduleDir ? *moduleDir : std::string();
  }

  std::string parentDir = dir;
  while (!parentDir.empty()) {
    if (sources.Exists(parentDir + "/go.mod")) return parentDir;
    std::string newDir = platform::path::Dir(parentDir);
    if (newDir == parentDir) break;
    parentDir = std::move(newDir);
  }

  return platform::path::ToSlash(dir);
}

}  // namespace

std::string ProjectPath(std::string& held, const ProjectSources& sources) {
  if (held.empty()) held = Resolve(sources);
  return held;
}

std::string ProjectPath() { return ProjectPath(projPath, ProcessSources()); }

platform::Result<> CreatePath(std::string_view dir) {
  auto absolute = platform::path::Abs(dir);
  if (!absolute) return std::unexpected(absolute.error());
  return platform::fs::MkdirAll(*absolute);
}

bool IsFileOrDirectoryExist(std::string_view path) { return platform::fs::Exists(path); }

}  // namespace utils
