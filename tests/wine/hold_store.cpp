// A helper of the Wine suite, never shipped: takes the lock of a key store the way a run does in
// its commit, writes the file "held" there once it has it, and holds it until it is ended.
//
//   hold_store.exe <key store directory>
//
// Ends with 127 when the lock could not be taken; otherwise never of its own.

#include <windows.h>

#include <string>

#include "platform/replacement/ops.h"
#include "platform/replacement/transaction.h"

int main(int argc, char** argv) {
  if (argc != 2) return 127;
  const std::string dir = std::string(argv[1]) + "\\";
  platform::fs::ReplacementOps& ops = platform::fs::HostReplacementOps();
  const auto id = ops.DirectoryIdentity(dir);
  if (!id) return 127;
  if (!ops.LockDirectory(dir, *id, platform::fs::ReplacementOps::kForever)) return 127;
  if (!platform::fs::WriteFile(dir + "held", "", 0666)) return 127;
  ::Sleep(INFINITE);
}
