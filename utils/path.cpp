/*
 * Derives one root directory from the program's path, GOPATH, GOMOD and a climb in search of
 * go.mod, and creates or probes paths through the platform layer. The public call hands a
 * file-level string to an overload that runs Resolve only while that string is empty. Resolve
 * reads the outside solely through the ProjectSources it is given, so the same steps run on a real
 * process or on plain data.
 */
#include "utils/path.h"

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path/abs.h"
#include "utils/path_internal.h"

namespace utils {

namespace {

using platform::path::PathRules;

// The resolved project path; empty until a resolution gives a non-empty answer.
std::string projPath;

class ProcessSources final : public ProjectSources {
 public:
  std::string ProgramPath() const override {
    const auto& args = platform::env::Args();
    return args.empty() ? std::string() : args.front();
  }
  std::string Getenv(std::string_view name) const override { return platform::env::Get(name); }
  platform::Result<std::string> Getwd() const override { return platform::fs::Getwd(); }
  bool Exists(std::string_view path) const override { return IsFileOrDirectoryExist(path); }
};

std::string Resolve(const PathRules& rules, const ProjectSources& sources) {
  const auto abs = [&](std::string_view path) {
    return platform::path::Abs(rules, path, [&] { return sources.Getwd(); });
  };
  auto absolute = abs(rules.dir(sources.ProgramPath()));
  if (!absolute) return {};
  // Folded once here, so the GOPATH test, the climb and the fallback all work on and return folded
  // text; a GOMOD answer does not pass through folding.
  const std::string dir = rules.foldCase(*absolute);

  // Empty entries are skipped: an empty prefix would match every directory.
  for (const std::string& entry : rules.splitList(sources.Getenv("GOPATH"))) {
    if (entry.empty()) continue;
    std::string prefix = rules.foldCase(entry);
    if (dir.starts_with(prefix)) return prefix;
  }

  if (const std::string gomod = sources.Getenv("GOMOD"); !gomod.empty()) {
    auto moduleDir = abs(rules.dir(gomod));
    return moduleDir ? *moduleDir : std::string();
  }

  std::string parentDir = dir;
  while (!parentDir.empty()) {
    if (sources.Exists(parentDir + "/go.mod")) return parentDir;
    std::string newDir = rules.dir(parentDir);
    // A root is its own parent, so the climb ends here once the root has been queried: /a, then /,
    // then stop.
    if (newDir == parentDir) break;
    parentDir = std::move(newDir);
  }

  return rules.toSlash(dir);
}

}  // namespace

std::string ProjectPath(std::string& held, const PathRules& rules, const ProjectSources& sources) {
  if (held.empty()) held = Resolve(rules, sources);
  return held;
}

std::string ProjectPath() {
  return ProjectPath(projPath, platform::path::HostRules(), ProcessSources());
}

platform::Result<> CreatePath(std::string_view dir) {
  auto absolute = platform::path::Abs(dir);
  if (!absolute) return std::unexpected(absolute.error());
  return platform::fs::MkdirAll(*absolute);
}

bool IsFileOrDirectoryExist(std::string_view path) { return platform::fs::Exists(path); }

}  // namespace utils
