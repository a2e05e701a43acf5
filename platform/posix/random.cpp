#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>  // getrandom on Linux, getentropy on macOS
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/posix/error_text.h"
#include "platform/posix/random_warning.h"
#include "platform/random_internal.h"

namespace platform::random {

namespace {

#if defined(__linux__)
constexpr const char* kCall = "getrandom";

// Reads up to `size` bytes; returns the count or -1 with errno set.
long ReadSome(std::uint8_t* data, std::size_t size, bool nonblocking) {
  return ::getrandom(data, size, nonblocking ? GRND_NONBLOCK : 0);
}
#else
constexpr const char* kCall = "getentropy";

// getentropy serves at most 256 bytes a call and blocks only before the system is seeded.
long ReadSome(std::uint8_t* data, std::size_t size, bool /*nonblocking*/) {
  const std::size_t n = size < 256 ? size : 256;
  return ::getentropy(data, n) == 0 ? static_cast<long>(n) : -1;
}
#endif

bool firstRead = true;

// The kernel never answers a request with nothing; a stand-in for it that does (a sandbox, an
// emulator) would be asked for ever. A few such answers in a row are asked again, then the source
// counts as failed: as EIO, since the system gave no error of its own.
constexpr int kEmptyAnswers = 8;

}  // namespace

Result<> ReadSource(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  if (firstRead && !out.empty()) {
    long n;
    do {
      n = ReadSome(out.data(), out.size(), /*nonblocking=*/true);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
      // The kernel is not seeded yet: wait for it, saying so if that takes long.
      int err = 0;
      const std::string warning = BlockedWarning();
      RunWarningAfter(
          BlockedWarningDelay(), [&] { console::WriteError(warning); },
          [&] {
            do {
              n = ReadSome(out.data(), out.size(), /*nonblocking=*/false);
            } while (n < 0 && errno == EINTR);
            err = errno;
          });
      errno = err;
    }
    if (n < 0) return Fail(std::string(kCall) + ": " + posix::ErrnoText(errno));
    firstRead = false;
    done = static_cast<std::size_t>(n);
  }
  for (int empty = 0; done < out.size();) {
    const long n = ReadSome(out.data() + done, out.size() - done, /*nonblocking=*/false);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(kCall) + ": " + posix::ErrnoText(errno));
    }
    if (n > 0) {
      empty = 0;
    } else if (++empty == kEmptyAnswers) {
      return Fail(std::string(kCall) + ": " + posix::ErrnoText(EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

Block& MakeBlock() {
  // Pages of its own, which nothing else shares: the kernel's advice holds for whole pages.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (sizeof(Block) + page - 1) / page * page;
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    // Ordinary memory instead, guarded by fork's handlers alone.
    static Block block{};
    return block;
  }
#if defined(MADV_WIPEONFORK)
  // Refused by a kernel older than 4.14, where fork's handlers alone guard the block.
  (void)::madvise(pages, size, MADV_WIPEONFORK);
#endif
  return *new (pages) Block{};
}

}  // namespace

Block& PoolBlock() {
  static Block& block = MakeBlock();
  return block;
}

bool OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace platform::random
