// Properties of the path-text rules on any input: a cleaned path has the clean form, cleaning
// is idempotent and keeps a path absolute exactly when it was; the directory part of a cleaned path
// is itself clean and a prefix of it, and the directory part as written cleans to it; the
// absolute form of anything is absolute and clean.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/path/rules.h"

namespace {

using platform::path::PathRules;

// A working directory of the rules' form made from any text, for absFrom: the text under the
// first root that the rules take as absolute.
std::string SomeCwd(const PathRules& rules, std::string_view text) {
  for (const char* root : {"/", "C:\\"}) {
    if (rules.isAbs(root)) return rules.clean(root + std::string(text));
  }
  std::abort();  // a row without either root needs one here
}

[[noreturn]] void Broken(const PathRules& rules, const char* property, std::string_view in,
                         std::string_view out) {
  std::fprintf(stderr, "%s: %s\n  input:  \"%.*s\"\n  output: \"%.*s\"\n", rules.name, property,
               static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data());
  std::abort();
}

bool HasSeparator(const PathRules& rules, std::string_view text) {
  for (char c : text) {
    if (rules.isSeparator(c)) return true;
  }
  return false;
}

// No empty, "." or ".." elements after the volume name, except "." alone and a leading run of
// ".." in a relative path; a root stands alone.
bool HasCleanForm(const PathRules& rules, std::string_view text) {
  const std::size_t volume = rules.volumeLength(text);
  std::string_view rest = text.substr(volume);
  if (rest == ".") return true;
  if (rest.empty()) return volume > 0;
  // ".\" that keeps what follows from reading as a volume name ("x\..\C:" cleans to ".\C:").
  if (volume == 0 && rest.size() > 2 && rest[0] == '.' && rules.isSeparator(rest[1]) &&
      rules.volumeLength(rest.substr(2)) > 0) {
    rest.remove_prefix(2);
  }
  const bool rooted = rules.isSeparator(rest.front());
  if (rooted) rest.remove_prefix(1);
  if (rooted && rest.empty()) return true;
  bool leading = !rooted;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !rules.isSeparator(rest[end])) ++end;
    const std::string_view elem = rest.substr(at, end - at);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

// The input is a path; after a NUL byte, if there is one, comes the text for a working
// directory.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view path = input.substr(0, nul);
  const std::string_view cwdText = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  for (const PathRules* row : platform::path::kAllHostRules) {
    const PathRules& rules = *row;
    const std::string clean = rules.clean(path);
    if (!HasCleanForm(rules, clean)) Broken(rules, "clean leaves an unclean form", path, clean);
    if (rules.clean(clean) != clean) Broken(rules, "clean is not idempotent", path, clean);
    if (rules.isAbs(clean) != rules.isAbs(path)) {
      Broken(rules, "clean changes whether the path is absolute", path, clean);
    }

    const std::string dir = rules.dir(clean);
    if (rules.clean(dir) != dir) Broken(rules, "dir is not clean", clean, dir);
    // Text without a separator after its volume has "." in that volume as its directory.
    const std::string_view volume = std::string_view(clean).substr(0, rules.volumeLength(clean));
    const bool separated = HasSeparator(rules, std::string_view(clean).substr(volume.size()));
    if (!clean.starts_with(dir) && (separated || dir != std::string(volume) + ".")) {
      Broken(rules, "dir of a clean path is not a prefix of it", clean, dir);
    }
    // The volume name stays as it was written ("//server/share" on Windows): the rest is clean.
    const std::string rawDir = rules.dir(path);
    const std::string cleanRawDir = rules.clean(rawDir);
    if (std::string_view(cleanRawDir).substr(rules.volumeLength(cleanRawDir)) !=
        std::string_view(rawDir).substr(rules.volumeLength(rawDir))) {
      Broken(rules, "dir of any path is not clean", path, rawDir);
    }

    // The directory part as written ends at a separator or at the volume, and cleans to dir.
    const std::size_t dirLength = rules.dirLength(path);
    if (dirLength < rules.volumeLength(path) || dirLength > path.size() ||
        HasSeparator(rules, path.substr(dirLength)) ||
        (dirLength > rules.volumeLength(path) && !rules.isSeparator(path[dirLength - 1]))) {
      Broken(rules, "dirLength does not end the directory part", path, path.substr(0, dirLength));
    }
    const std::string cleanPart = rules.clean(path.substr(0, dirLength));
    if (std::string_view(cleanPart).substr(rules.volumeLength(cleanPart)) !=
        std::string_view(rawDir).substr(rules.volumeLength(rawDir))) {
      Broken(rules, "dirLength and dir disagree", path, cleanPart);
    }

    const std::string cwd = SomeCwd(rules, cwdText);
    const std::string absolute = rules.absFrom(cwd, path);
    if (!rules.isAbs(absolute) || rules.clean(absolute) != absolute) {
      Broken(rules, "absolute form is not absolute and clean", path, absolute);
    }
    if (rules.isAbs(path) && absolute != clean) {
      Broken(rules, "absolute form of an absolute path is not its clean form", path, absolute);
    }
  }
  return 0;
}
