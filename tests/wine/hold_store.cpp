// A helper of the Wine suite, never shipped: takes the lock of a key store the way a run does,
// by staging a file there, and holds it until it is ended.
//
//   hold_store.exe <key store directory>
//
// Ends with 127 when the file could not be staged; otherwise never of its own.

#include <windows.h>

#include <string>

#include "platform/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) return 127;
  platform::fs::StagedFiles files;
  if (!files.Stage(std::string(argv[1]) + "\\holder.private.key", "held\n", 0600)) return 127;
  ::Sleep(INFINITE);
}
