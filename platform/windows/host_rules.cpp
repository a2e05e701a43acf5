#include <windows.h>

#include "platform/path/rules.h"
#include "platform/path/text.h"
#include "platform/windows/text.h"

namespace platform::path {

namespace {

// The system's simple lower-case mapping, the same for every locale, over a run of valid UTF-8
// at once: Widen keeps such text exactly, and the mapping keeps its UTF-16 length.
std::string SystemLower(std::string_view run) {
  const std::wstring wide = windows::Widen(run);
  const int length = static_cast<int>(wide.size());
  std::wstring lower(wide.size(), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, lower.data(),
                      length, nullptr, nullptr, 0) != length) {
    // A mapping of another length is no simple one: such text keeps all but its ASCII letters.
    return pathtext::windows::Lower(run);
  }
  return windows::Narrow(lower);
}

// Windows compares file names without regard to case.
std::string SystemFoldCase(std::string_view text) {
  return pathtext::windows::LowerRuns(text, SystemLower);
}

}  // namespace

const PathRules& HostRules() {
  static const PathRules rules = [] {
    PathRules host = kWindowsRules;
    host.foldCase = SystemFoldCase;
    return host;
  }();
  return rules;
}

}  // namespace platform::path
