#pragma once

#include <cstddef>

namespace platform::memory {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void Wipe(void* data, std::size_t size);

}  // namespace platform::memory
