// A helper of the Wine suite, never shipped: runs a program with a command line of the caller's
// choosing, so that the program path the program sees (the first word of its command line) can
// be any text at all, such as one deeper than the host could hold as a file name.
//
//   launch_as.exe <program file> <command line>
//
// Waits for the program and ends with its exit code; 127 when it could not be started.

#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) return 127;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[1], argv[2], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return 127;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 127;
  ::GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
