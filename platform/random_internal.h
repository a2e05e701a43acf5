#pragma once

// Between Fill and the host's source, and for their tests; callers use platform/random.h.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace platform::random {

/// How many bytes Fill reads from the system at a time.
inline constexpr std::size_t kBlockSize = 4096;

/// Fills all of `out` straight from the system's source, with the waiting, warning and errors
/// that Fill describes: the one implementation file per system. Fill's blocks come from here.
Result<> ReadSource(std::span<std::uint8_t> out);

}  // namespace platform::random
