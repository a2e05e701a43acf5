// Fill: the system's random source read a block at a time, since one system call costs about
// as much as the few hundred bytes a prime search asks for at a time.
//
// Two holders could be handed the same bytes: threads, which one lock orders, and a forked child,
// which starts with a copy of its parent's block. fork's handlers empty that copy in the child
// before fork returns there, and hold the lock across the fork, so that no child inherits it
// taken by a thread that the child doesn't have. They cost nothing per draw, where a check of
// the process id would cost a system call and be fooled by an id used again. Where the system
// zeroes the block's pages in every child (PoolBlock), a child made without the handlers
// (_Fork, a bare clone) finds it empty too: all zero, its count included, is an empty pool.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/memory.h"
#include "platform/random.h"
#include "platform/random_internal.h"

namespace platform::random {

namespace {

std::mutex poolLock;
Block* pool = nullptr;  // PoolBlock(), once Fill has made it; under poolLock

void Empty(Block& block) { memory::Wipe(&block, sizeof block); }

void LockForFork() { poolLock.lock(); }
void UnlockAfterFork() { poolLock.unlock(); }
void EmptyInChild() {
  if (pool != nullptr) Empty(*pool);
  poolLock.unlock();
}

// What is left of the last block when the process exits. No lock: a thread still waiting in
// Fill then would hold the exit up for good.
struct WipeAtExit {
  ~WipeAtExit() {
    if (pool != nullptr) Empty(*pool);
  }
} wipeAtExit;

}  // namespace

Result<> Fill(std::span<std::uint8_t> out) {
  static const bool forkHandled = OnFork(LockForFork, UnlockAfterFork, EmptyInChild);
  const std::lock_guard hold(poolLock);
  // Without the handlers a child could start with the parent's block: keep none.
  if (!forkHandled) return ReadSource(out);
  if (pool == nullptr) pool = &PoolBlock();
  Block& block = *pool;
  while (!out.empty()) {
    if (block.left == 0) {
      if (auto read = ReadSource(block.bytes); !read) {
        Empty(block);  // a part may have been read
        return read;
      }
      block.left = kBlockSize;
    }
    std::uint8_t* next = block.bytes.data() + (kBlockSize - block.left);
    const std::size_t n = std::min(out.size(), block.left);
    std::memcpy(out.data(), next, n);
    memory::Wipe(next, n);
    block.left -= n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace platform::random
