// A helper of the Wine suite, never shipped: holds a file open as an editor or a virus scanner
// may, letting others read it but neither write, rename nor delete it, and writes the file
// `marker` once it has it open. It holds it until it is ended.
//
//   hold_open.exe <file> <marker>
//
// Ends with 127 when the file could not be opened or the marker made; otherwise never of its own.

#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) return 127;
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 127;
  const HANDLE marker =
      ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 127;
  ::CloseHandle(marker);
  ::Sleep(INFINITE);
}
