#include "platform/env.h"

#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

#include "platform/windows/args.h"
#include "platform/windows/text.h"

namespace platform {

namespace windows {

std::vector<std::string> SplitCommandLine(std::wstring_view commandLine) {
  std::vector<std::string> args;
  if (commandLine.find_first_not_of(L" \t") == std::wstring_view::npos) return args;
  const std::wstring text(commandLine);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(text.c_str(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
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
