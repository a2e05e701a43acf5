// Fill: the system's random source read a block at a time, since one system call costs about
// as much as the few hundred bytes a prime search asks for at a time.

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/memory.h"
#include "platform/random.h"
#include "platform/random_internal.h"

namespace platform::random {

namespace {

// The unread rest of the last block: bytes [next, kBlockSize). Whatever has been handed out,
// or was never filled, is zero.
struct Pool {
  std::array<std::uint8_t, kBlockSize> bytes{};
  std::size_t next = kBlockSize;
  ~Pool() { memory::Wipe(bytes.data(), bytes.size()); }
};

Pool pool;

}  // namespace

Result<> Fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (pool.next == kBlockSize) {
      if (auto read = ReadSource(pool.bytes); !read) {
        memory::Wipe(pool.bytes.data(), pool.bytes.size());  // a part may have been read
        return read;
      }
      pool.next = 0;
    }
    const std::size_t n = std::min(out.size(), kBlockSize - pool.next);
    std::memcpy(out.data(), pool.bytes.data() + pool.next, n);
    memory::Wipe(pool.bytes.data() + pool.next, n);
    pool.next += n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace platform::random
