// memset_s is declared only on request.
#define __STDC_WANT_LIB_EXT1__ 1

#include "platform/memory.h"

#include <string.h>

namespace platform::memory {

void Wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
#if defined(__APPLE__)
  memset_s(data, size, 0, size);
#else
  explicit_bzero(data, size);
#endif
}

}  // namespace platform::memory
