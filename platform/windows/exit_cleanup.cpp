#include "platform/exit_cleanup.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/windows/text.h"

namespace platform::exit_cleanup {

namespace {

// The console's control handler runs on a thread of its own: the room changes only under this
// lock, which the handler takes and never gives back. It is the same thread's to take again, so
// that a file leaves the room within a scope that holds endings off.
CRITICAL_SECTION& Room() {
  static CRITICAL_SECTION room = [] {
    CRITICAL_SECTION made;
    ::InitializeCriticalSection(&made);
    return made;
  }();
  return room;
}

constexpr int kSlots = 16;
wchar_t* slots[kSlots];

class Locked {
 public:
  Locked() { ::EnterCriticalSection(&Room()); }
  ~Locked() { ::LeaveCriticalSection(&Room()); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

}  // namespace

HeldOff::HeldOff() { ::EnterCriticalSection(&Room()); }

HeldOff::~HeldOff() { ::LeaveCriticalSection(&Room()); }

int Enlist(const std::string& path) {
  std::wstring wide = windows::Widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  const Locked locked;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots[slot] != nullptr) continue;
    slots[slot] = new wchar_t[wide.size() + 1];
    std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, slots[slot]);
    return slot;
  }
  return -1;
}

void Delist(int slot) {
  if (slot < 0) return;
  const Locked locked;
  delete[] std::exchange(slots[slot], nullptr);
}

void RemoveAll() noexcept {
  // Never left: the process ends with the room locked, so nothing is staged after this.
  ::EnterCriticalSection(&Room());
  for (wchar_t*& slot : slots) {
    if (slot != nullptr) ::DeleteFileW(slot);
  }
}

}  // namespace platform::exit_cleanup
