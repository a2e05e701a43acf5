#include "platform/exit_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform::exit_cleanup {

namespace {

// Changed only with every signal blocked, so the handler never sees a file half registered;
// each path is a copy of the room's own, freed once its slot is empty.
constexpr int kSlots = 16;
std::atomic<char*> slots[kSlots];
static_assert(std::atomic<char*>::is_always_lock_free);

}  // namespace

HeldOff::HeldOff() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(saved_));
}

HeldOff::~HeldOff() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

int Enlist(const std::string& path) {
  const HeldOff heldOff;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots[slot].load() != nullptr) continue;
    char* copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    slots[slot].store(copy);
    return slot;
  }
  return -1;
}

void Delist(int slot) {
  if (slot < 0) return;
  const HeldOff heldOff;
  delete[] slots[slot].exchange(nullptr);
}

void RemoveAll() noexcept {
  for (auto& slot : slots) {
    if (const char* path = slot.load(); path != nullptr) ::unlink(path);
  }
}

}  // namespace platform::exit_cleanup
