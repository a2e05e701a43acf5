#include "platform/env.h"

#include <windows.h>

#include "platform/command_line.h"
#include "platform/windows/args.h"
#include "platform/windows/text.h"

namespace platform {

namespace windows {

// Split here rather than by CommandLineToArgvW, the one thing the tool would take from SHELL32:
// loading that DLL costs every start far more than the split itself.
std::vector<std::string> SplitCommandLine(std::wstring_view commandLine) {
  std::vector<std::string> args;
  for (const auto& arg : command_line::SplitWindows(commandLine)) args.push_back(Narrow(arg));
  return args;
}

}  // namespace windows

namespace env {

namespace {
std::vector<std::string>& Storage() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// The C runtime's argv is in the ANSI code page; the wide command line has every character.
void InitArgs(int, char**) { Storage() = windows::SplitCommandLine(::GetCommandLineW()); }

const std::vector<std::string>& Args() { return Storage(); }

// Windows matches variable names without regard to case by itself.
std::string Get(std::string_view name) {
  const std::wstring wideName = windows::Widen(name);
  std::wstring value(64, L'\0');
  while (true) {
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // absent, or empty
    if (n < value.size()) {
      value.resize(n);
      return windows::Narrow(value);
    }
    value.resize(n);  // n is the size needed, its terminator included
  }
}

}  // namespace env
}  // namespace platform
