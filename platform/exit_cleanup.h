#pragma once

// The files that a run must not leave behind when a signal or a console event ends it: the
// replacement fills this room, and the console's ending handler only empties it. One
// implementation per host: on POSIX it is emptied from a signal handler, on Windows from the
// console's control thread.

#include <string>

namespace platform::exit_cleanup {

/// Registers `path` for removal should the process be ended before Delist; a slot, or -1
/// when the room is full. Call it before the file exists, so that no moment leaves it out.
int Enlist(const std::string& path);

/// Takes the file of `slot` (-1: none) out of the room: it has its lasting name, or is gone.
void Delist(int slot);

/// Holds every ending off for one scope: whatever ends the run then waits for the scope's end
/// (SIGKILL and a power loss aside), so that the room and the files it names change together.
class HeldOff {
 public:
  HeldOff();
  ~HeldOff();
  HeldOff(const HeldOff&) = delete;
  HeldOff& operator=(const HeldOff&) = delete;

 private:
  // The host's record of what was held off before (a signal mask on POSIX).
  alignas(8) unsigned char saved_[128];
};

/// Removes every file in the room, for the handler that ends the process: on POSIX with
/// async-signal-safe calls alone; on Windows it waits for a HeldOff scope to end and holds
/// off any further Enlist for the rest of the process.
void RemoveAll() noexcept;

}  // namespace platform::exit_cleanup
