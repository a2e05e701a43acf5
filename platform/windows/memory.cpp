/*
 * Zeroes a buffer with a call the optimiser may not drop.
 */
#include "platform/memory.h"

#include <windows.h>

namespace platform::memory {

void Wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  ::SecureZeroMemory(data, size);
}

}  // namespace platform::memory
