#pragma once

// Between Fill and the host's source, and for their tests; callers use platform/random.h.

#include <array>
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

/// Fill's pool: the last block read, of which the last `left` bytes are not handed out yet.
/// All zero is an empty pool, which is how a child finds it where the system wipes it.
struct Block {
  std::array<std::uint8_t, kBlockSize> bytes;
  std::size_t left;
};

/// The process's one Block, all zero when the first call makes it; every call returns it. On
/// Linux it starts a mapping of its own, whose pages the kernel zeroes in every child process,
/// however the child was made (MADV_WIPEONFORK, Linux 4.14 on); elsewhere it is ordinary memory.
Block& PoolBlock();

/// Has the system call `prepare` in the parent before every fork, then `parent` in the parent
/// and `child` in the child (pthread_atfork); false where it can't (for want of memory). On
/// Windows, which makes no process from another's memory, nothing to do: true.
bool OnFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace platform::random
