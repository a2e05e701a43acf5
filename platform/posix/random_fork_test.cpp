// The pool in a child process: a child starts from the parent's memory, so whatever the parent
// had drawn into its block and not yet handed out is there too, unless the pool keeps it out.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "platform/random_internal.h"
#include "tests/support/test_cpus.h"
#include "tests/support/time_limits.h"

namespace platform::random {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What a child drew, or why nothing came back.
struct ChildDraw {
  Bytes bytes;
  std::string problem;  // empty when the child drew and answered
};

// Makes a child with `spawn`, which draws `size` bytes and writes them to a pipe. A child that
// does not answer in time (stuck on a lock it inherited) is killed.
ChildDraw DrawInChild(pid_t (*spawn)(), std::size_t size) {
  ChildDraw got;
  got.bytes.resize(size);  // allocated here: the child of a threaded process may not allocate
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {{}, "pipe failed"};
  const pid_t pid = spawn();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return {{}, "fork failed"};
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (!Fill(got.bytes)) ::_exit(1);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(pipeFds[1], got.bytes.data() + done, size - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  const auto giveUp = std::chrono::steady_clock::now() + e2e::Stretched(10s);
  std::size_t done = 0;
  while (done < size && got.problem.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = left <= 0ms ? 0 : ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      got.problem = "the child did not answer in time";
      break;
    }
    const ssize_t n = ::read(pipeFds[0], got.bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) got.problem = "the child's answer ended after " + std::to_string(done) + " bytes";
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    got.problem = "the child failed with status " + std::to_string(status);
  }
  return got;
}

// Whether any 16 bytes of `b`, at any offset, are 16 bytes of `a` at a multiple of 16: a copied
// block shows whatever the shift between the two draws.
bool ShareAPiece(const Bytes& a, const Bytes& b) {
  std::set<Bytes> pieces;
  for (std::size_t at = 0; at + 16 <= a.size(); at += 16) {
    pieces.emplace(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at) + 16);
  }
  for (std::size_t at = 0; at + 16 <= b.size(); ++at) {
    if (pieces.contains(
            Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 16))) {
      return true;
    }
  }
  return false;
}

// The parent draws a little, so that its block holds the rest of a read, then it and a child
// made by `spawn` both draw a block's worth. Each round moves the pool on by 16 bytes, so at most
// one of the three can find the parent's block used up at the fork.
void ExpectTheChildGivesOutNoByteItsParentHad(pid_t (*spawn)()) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes first(16);
    ASSERT_TRUE(Fill(first));
    const ChildDraw child = DrawInChild(spawn, kBlockSize);
    ASSERT_EQ(child.problem, "");
    Bytes parent(kBlockSize);
    ASSERT_TRUE(Fill(parent));
    EXPECT_FALSE(ShareAPiece(parent, child.bytes)) << "parent and child drew the same bytes";
    EXPECT_FALSE(ShareAPiece(first, child.bytes)) << "the child gave out again what its parent had";
  }
}

TEST(RandomFork, TheChildGivesOutNoByteItsParentHad) {
  ExpectTheChildGivesOutNoByteItsParentHad(::fork);
}

#if defined(__linux__)
// Each of the two guards alone: fork's handlers, and the kernel's zeroing of the pool's pages.

// Asked of the kernel itself, not of the pool: a kernel older than 4.14 refuses the advice, and
// qemu-user takes it without doing it, so a child tells what it found.
bool KernelWipesOnFork() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  auto* byte = static_cast<volatile unsigned char*>(p);
  *byte = 1;
  bool wipes = ::madvise(p, page, MADV_WIPEONFORK) == 0;
  if (wipes) {
    const pid_t pid = ::_Fork();
    if (pid == 0) ::_exit(*byte == 0 ? 0 : 1);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    wipes = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::munmap(p, page);
  return wipes;
}

// Gives the pool's pages the kernel's advice.
bool AdviseOnPool(int advice) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (sizeof(Block) + page - 1) / page * page;
  return ::madvise(&PoolBlock(), size, advice) == 0;
}

class RandomForkOneGuard : public testing::Test {
 protected:
  void SetUp() override {
    if (!KernelWipesOnFork()) {
      GTEST_SKIP() << "this kernel (or qemu-user) does not zero memory in a child "
                      "(MADV_WIPEONFORK, Linux 4.14): RandomFork meets fork's handlers alone";
    }
  }
};

// As on a kernel older than 4.14, or on macOS: the pool's pages are copied into the child.
TEST_F(RandomForkOneGuard, HandlersAloneWipeTheChildsBlock) {
  ASSERT_TRUE(AdviseOnPool(MADV_KEEPONFORK));
  ExpectTheChildGivesOutNoByteItsParentHad(::fork);
  EXPECT_TRUE(AdviseOnPool(MADV_WIPEONFORK));
}

// glibc's fork without the handlers registered for it.
TEST_F(RandomForkOneGuard, TheKernelAloneWipesTheChildsBlock) {
  ExpectTheChildGivesOutNoByteItsParentHad(::_Fork);
}
#endif

class RandomForkThreads : public testing::Test {};

// Forks while other threads draw: a child finds the pool as no thread was using it, and can draw
// at once, however its parent's threads stood at the fork.
TEST_F_CPUS(3, RandomForkThreads, AChildOfADrawingProcessDrawsAtOnce) {
  std::atomic<bool> stop = false;
  std::atomic<long> draws = 0;
  std::vector<std::thread> drawers;
  for (int i = 0; i < 2; ++i) {
    drawers.emplace_back([&] {
      std::uint8_t piece[16];
      while (!stop) {
        if (Fill(piece)) ++draws;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    // Each fork finds the drawers at work.
    const long before = draws;
    while (draws < before + 10) std::this_thread::yield();
    const ChildDraw child = DrawInChild(::fork, 64);
    EXPECT_EQ(child.problem, "") << "fork " << i;
    if (!child.problem.empty()) break;
  }
  stop = true;
  for (auto& drawer : drawers) drawer.join();
}

}  // namespace
}  // namespace platform::random
