#include "platform/command_line.h"

#include <algorithm>

namespace platform::command_line {

namespace {

constexpr std::wstring_view kBlanks = L" \t";

// The program name from the start of `line`; `next` is where the arguments begin.
std::wstring ProgramName(std::wstring_view line, std::size_t& next) {
  if (line.front() == L'"') {
    const std::size_t close = std::min(line.find(L'"', 1), line.size());
    next = std::min(close + 1, line.size());
    return std::wstring(line.substr(1, close - 1));
  }
  next = std::min(line.find_first_of(kBlanks), line.size());
  return std::wstring(line.substr(0, next));
}

// The argument that starts at `at`, a character other than a blank; `at` moves past it.
std::wstring Argument(std::wstring_view line, std::size_t& at) {
  std::wstring arg;
  bool quoted = false;
  while (at < line.size() && (quoted || kBlanks.find(line[at]) == std::wstring_view::npos)) {
    if (line[at] == L'\\') {
      const std::size_t end = std::min(line.find_first_not_of(L'\\', at), line.size());
      const std::size_t count = end - at;
      if (end == line.size() || line[end] != L'"') {
        arg.append(count, L'\\');
        at = end;
      } else if (count % 2 == 0) {
        arg.append(count / 2, L'\\');
        at = end;  // the quote opens or closes
      } else {
        arg.append(count / 2, L'\\');
        arg += L'"';
        at = end + 1;
      }
    } else if (line[at] == L'"') {
      if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
        arg += L'"';
        at += 2;
        quoted = false;
      } else {
        quoted = !quoted;
        ++at;
      }
    } else {
      arg += line[at++];
    }
  }
  return arg;
}

}  // namespace

std::vector<std::wstring> SplitWindows(std::wstring_view line) {
  std::vector<std::wstring> args;
  if (line.find_first_not_of(kBlanks) == std::wstring_view::npos) return args;
  std::size_t at = 0;
  args.push_back(ProgramName(line, at));
  while ((at = line.find_first_not_of(kBlanks, at)) != std::wstring_view::npos) {
    args.push_back(Argument(line, at));
  }
  return args;
}

}  // namespace platform::command_line
