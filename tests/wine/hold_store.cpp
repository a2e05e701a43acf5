// A helper of the Wine suite, never shipped: takes the lock of a key store the way a run does in
// its commit, writes the file "held" there once it has it, holding its own process id, and holds
// the lock until it is ended.
//
//   hold_store.exe <key store directory>
//
// Ends with 127 when the lock could not be taken; otherwise never of its own.

#include <windows.h>

#include <string>

#include "platform/replacement/ops.h"
#include "platform/windows/text.h"

int main(int argc, char** argv) {
  if (argc != 2) return 127;
  const std::string dir = std::string(argv[1]) + "\\";
  platform::fs::ReplacementOps& ops = platform::fs::HostReplacementOps();
  const auto id = ops.DirectoryIdentity(dir);
  if (!id) return 127;
  if (!ops.LockDirectory(dir, *id, platform::fs::ReplacementOps::kForever)) return 127;
  // Written by hand: a replacement would wait for this very lock.
  const HANDLE held = ::CreateFileW(platform::windows::Widen(dir + "held").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 127;
  const std::string pid = std::to_string(::GetCurrentProcessId());
  DWORD wrote = 0;
  const bool written =
      ::WriteFile(held, pid.data(), static_cast<DWORD>(pid.size()), &wrote, nullptr);
  ::CloseHandle(held);
  if (!written) return 127;
  ::Sleep(INFINITE);
}
