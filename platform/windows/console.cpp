#include "platform/console.h"

#include <windows.h>

#include "platform/exit_cleanup.h"
#include "platform/windows/text.h"

namespace platform::console {

namespace {

// Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown all end the run the same way,
// without leaving a half-made replacement of the key files behind.
BOOL WINAPI EndOnControlEvent(DWORD) {
  exit_cleanup::RemoveAll();
  ::ExitProcess(2);
}

}  // namespace

// A broken standard error needs nothing here: Windows has no SIGPIPE, and WriteError ignores
// failed writes.
void HandleEndingSignals() { ::SetConsoleCtrlHandler(EndOnControlEvent, TRUE); }

void WriteError(std::string_view text) {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 as Unicode whatever its code page; bytes would be read in it.
    const std::wstring wide = windows::Widen(text);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &n,
                           nullptr) ||
          n == 0) {
        return;
      }
      done += n;
    }
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0) {
      return;
    }
    done += n;
  }
}

}  // namespace platform::console
