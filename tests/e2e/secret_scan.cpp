// Linked into the test copy of pairforge only. When PAIRFORGE_SCAN_REPORT names a file, the
// copy remembers every random block it draws and, as the very last thing the process does,
// searches all of its writable memory for what should have been wiped by then: any block drawn
// (every 128 bytes of it: prime candidates and test bases, as bytes and as big-number digits, in
// the orders this host keeps either in), and when PAIRFORGE_SCAN_KEY_FILE names the private key
// file written, its private exponent, primes and CRT values and its PEM text. Freed memory is
// still mapped, so a secret freed without wiping shows. What it finds goes to the report:
//
//   <what><order> #<block> of <blocks> in <mapping> +<offset>   (one line per finding)
//   windows <n> regions <n> bytes <n> found <n>                  (last)
//
// where <what> is r (random block), k (key number) or p (PEM text) and <order> b (as written), l
// (reversed: a little-endian host's digits) or w (on a big-endian host, its digits: 64-bit words
// least significant first, each one's bytes as written).
//
// The scan allocates nothing: what it reads and compares lives in mappings of its own, which it
// leaves out of the search.

#include "secret_scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace secret_scan {

namespace {

constexpr std::size_t kWindow = 32;
constexpr std::size_t kMinBlock = 64;  // smaller draws are not key material

struct Window {
  std::uint8_t bytes[kWindow];
  char what;       // 'r' random block, 'k' key number, 'p' PEM text
  char order;      // 'b' as the bytes are, 'l' reversed, 'w' big-endian words in reverse order
  unsigned index;  // of the block among those of its kind
};

// The big-number libraries keep a number's digits in 64-bit words, least significant first, each
// word in the host's byte order.
constexpr std::size_t kWord = 8;
static_assert(kWindow % kWord == 0);

struct Mapping {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
};

Mapping Map(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? Mapping{} : Mapping{static_cast<std::uint8_t*>(p), size};
}

constexpr std::size_t kMaxWindows = 1 << 18;
Mapping windows;  // Window[kMaxWindows]
std::size_t windowCount = 0;
bool enabled = false;

Window* Windows() { return reinterpret_cast<Window*>(windows.base); }

unsigned blocks[128];  // blocks remembered so far, by kind

// Remembers the window in the middle of `data` in the orders its bytes may take in memory:
// big-endian as the bytes and the encodings hold it, reversed as little-endian big-number digits
// hold it, and on a big-endian host as its digits hold it. Those are whole words counted from the
// number's least significant end, so that window is of the words in the middle.
void AddWindows(const std::uint8_t* data, std::size_t size, char what) {
  constexpr bool kBigEndianDigits = std::endian::native == std::endian::big;
  if (size < kMinBlock || windowCount + 3 > kMaxWindows) return;
  const unsigned index = blocks[static_cast<unsigned char>(what)]++;
  auto add = [&](char order) -> std::uint8_t* {
    Window& window = Windows()[windowCount++];
    window.what = what;
    window.order = order;
    window.index = index;
    return window.bytes;
  };
  const std::uint8_t* middle = data + (size - kWindow) / 2;
  std::memcpy(add('b'), middle, kWindow);
  std::reverse_copy(middle, middle + kWindow, add('l'));
  if (kBigEndianDigits && what != 'p') {
    const std::size_t first = (size / kWord - kWindow / kWord) / 2;  // the window's lowest word
    std::uint8_t* words = add('w');
    for (std::size_t w = 0; w < kWindow / kWord; ++w) {
      std::memcpy(words + w * kWord, data + size - (first + w + 1) * kWord, kWord);
    }
  }
}

std::uint64_t Key(const std::uint8_t* p) {
  std::uint64_t k;
  std::memcpy(&k, p, sizeof k);
  return k;
}

// The private key file's secrets: its numbers after n and e, and two lines of its PEM text.
void AddKeyFile(const char* path, Mapping scratch) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::uint8_t* text = scratch.base;
  const std::size_t half = scratch.size / 2;
  std::size_t size = 0;
  for (ssize_t n; (n = ::read(fd, text + size, half - size)) > 0;)
    size += static_cast<std::size_t>(n);
  ::close(fd);

  std::size_t line = 0, lineStart = 0;
  std::uint8_t* der = scratch.base + half;
  std::size_t derSize = 0;
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') {
      if ((line == 2 || line == 10) && i - lineStart == 64) {
        AddWindows(text + lineStart, 64, 'p');
      }
      ++line;
      lineStart = i + 1;
      continue;
    }
    if (line > 0 && text[lineStart] == '-') break;  // the END line
    if (line == 0 || text[i] == '=') continue;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, text[i]);
    if (at == nullptr || *at == '\0') continue;
    bits = bits << 6 | static_cast<std::uint32_t>(at - alphabet);
    if ((pending += 6) >= 8) {
      pending -= 8;
      der[derSize++] = static_cast<std::uint8_t>(bits >> pending);
    }
  }
  // SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }, each an INTEGER.
  auto length = [&](std::size_t& i) {
    std::size_t len = der[i++];
    if (len & 0x80) {
      const std::size_t count = len & 0x7f;
      len = 0;
      for (std::size_t k = 0; k < count && i < derSize; ++k) len = len << 8 | der[i++];
    }
    return len;
  };
  std::size_t i = 1;
  if (derSize < 2 || der[0] != 0x30) return;
  length(i);
  for (int index = 0; index < 9 && i < derSize && der[i] == 0x02; ++index) {
    ++i;
    const std::size_t len = length(i);
    if (index >= 3 && i + len <= derSize) AddWindows(der + i, len, 'k');
    i += len;
  }
}

void Report(int fd, const char* format, auto... args) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n > 0 && ::write(fd, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1))) < 0) {
  }
}

// The scan's own mappings, which it leaves out wherever they lie: a region of /proc/self/maps
// may hold one of them beside other memory, as qemu-user lists neighbouring mappings as one.
constexpr std::size_t kOwnMappings = 4;

// Where the part of [at, stop) that is none of `own` starts: `at` itself, or the end of the one
// mapping that holds it (or of a run of them).
std::uintptr_t PastOwn(std::uintptr_t at, const Mapping (&own)[kOwnMappings]) {
  for (bool moved = true; moved;) {
    moved = false;
    for (const Mapping& m : own) {
      const auto base = reinterpret_cast<std::uintptr_t>(m.base);
      if (m.base != nullptr && at >= base && at < base + m.size) {
        at = base + m.size;
        moved = true;
      }
    }
  }
  return at;
}

// Where the next of `own` after `at` starts, before `stop`.
std::uintptr_t NextOwn(std::uintptr_t at, std::uintptr_t stop, const Mapping (&own)[kOwnMappings]) {
  for (const Mapping& m : own) {
    const auto base = reinterpret_cast<std::uintptr_t>(m.base);
    if (m.base != nullptr && base > at && base < stop) stop = base;
  }
  return stop;
}

struct Counts {
  std::size_t scanned = 0, found = 0;
};

// Searches [start, stop), part of the region that begins at `region` and is named `name`, through
// `buffer`, for the windows in `order`.
void Search(std::uintptr_t start, std::uintptr_t stop, std::uintptr_t region, const char* name,
            Mapping buffer, const std::uint32_t* order, int report, Counts& counts) {
  for (std::uintptr_t at = start; at < stop; at += buffer.size - kWindow) {
    const std::size_t want = std::min<std::uintptr_t>(buffer.size, stop - at);
    // Not through /proc/self/mem, which is root's alone once the program has made itself
    // undumpable; reading our own pid needs no rights.
    const iovec local{buffer.base, want};
    const iovec remote{reinterpret_cast<void*>(at), want};
    ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got < 0 && errno == ENOSYS) {
      // qemu-user has no such call; a mapping that it lists as readable is ours to read.
      std::memcpy(buffer.base, reinterpret_cast<const void*>(at), want);
      got = static_cast<ssize_t>(want);
    }
    if (got < static_cast<ssize_t>(kWindow)) break;
    counts.scanned += static_cast<std::size_t>(got);
    for (std::size_t i = 0; i + kWindow <= static_cast<std::size_t>(got); ++i) {
      const std::uint64_t key = Key(buffer.base + i);
      const std::uint32_t* entry = std::lower_bound(
          order, order + windowCount, key,
          [](std::uint32_t w, std::uint64_t k) { return Key(Windows()[w].bytes) < k; });
      for (; entry != order + windowCount && Key(Windows()[*entry].bytes) == key; ++entry) {
        const Window* hit = &Windows()[*entry];
        if (std::memcmp(hit->bytes, buffer.base + i, kWindow) == 0) {
          ++counts.found;
          Report(report, "%c%c #%u of %u in %s +0x%lx\n", hit->what, hit->order, hit->index,
                 blocks[static_cast<unsigned char>(hit->what)], name,
                 static_cast<unsigned long>(at + i - region));
        }
      }
    }
    if (want < buffer.size) break;
  }
}

void Scan() {
  const char* reportPath = std::getenv("PAIRFORGE_SCAN_REPORT");
  const int report = ::open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (report < 0) return;
  Mapping scratch = Map(16 << 20);
  Mapping buffer = Map(1 << 20);
  if (const char* keyFile = std::getenv("PAIRFORGE_SCAN_KEY_FILE"); keyFile && scratch.base) {
    AddKeyFile(keyFile, scratch);
  }
  // Sorted through indices: sorting the windows themselves would leave copies of them in the
  // sort's stack frames, where the search would find them.
  Mapping orderMapping = Map(kMaxWindows * sizeof(std::uint32_t));
  auto* order = reinterpret_cast<std::uint32_t*>(orderMapping.base);
  for (std::uint32_t i = 0; i < windowCount; ++i) order[i] = i;
  std::sort(order, order + windowCount, [](std::uint32_t a, std::uint32_t b) {
    return Key(Windows()[a].bytes) < Key(Windows()[b].bytes);
  });
  const Mapping own[kOwnMappings] = {windows, scratch, buffer, orderMapping};

  // Lines of /proc/self/maps: "start-end perms offset dev inode [name]".
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  std::uint8_t* mapsText = scratch.base;
  std::size_t mapsSize = 0;
  for (ssize_t n; (n = ::read(maps, mapsText + mapsSize, scratch.size - 1 - mapsSize)) > 0;) {
    mapsSize += static_cast<std::size_t>(n);
  }
  mapsText[mapsSize] = '\0';
  std::size_t regions = 0;
  Counts counts;
  for (char* line = reinterpret_cast<char*>(mapsText); *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    unsigned long start = 0, stop = 0;
    char perms[8] = {};
    int nameAt = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &stop, perms, &nameAt) >= 3 &&
        perms[0] == 'r' && perms[1] == 'w' && std::strstr(line, "[vvar]") == nullptr &&
        PastOwn(start, own) < stop) {
      ++regions;
      const char* name = nameAt > 0 && line[nameAt] != '\0' ? line + nameAt : "[anonymous]";
      for (std::uintptr_t at = PastOwn(start, own); at < stop;) {
        const std::uintptr_t next = NextOwn(at, stop, own);
        Search(at, next, start, name, buffer, order, report, counts);
        at = PastOwn(next, own);
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  Report(report, "windows %zu regions %zu bytes %zu found %zu\n", windowCount, regions,
         counts.scanned, counts.found);
  ::close(report);
}

// After main, the C++ destructors and the libraries' own clean-up have run: what is still in
// memory now would be in a core dump of the finished run.
__attribute__((destructor)) void ScanAtExit() {
  if (enabled) Scan();
}

}  // namespace

void RememberDraw(const void* data, std::size_t size) {
  if (windows.base == nullptr) {
    if (std::getenv("PAIRFORGE_SCAN_REPORT") == nullptr) return;
    windows = Map(kMaxWindows * sizeof(Window));
    enabled = windows.base != nullptr;
  }
  if (!enabled) return;
  // The tool reads the source in large blocks and hands them out a few hundred bytes at a
  // time: remember every 128 bytes of a block, as if each were a draw of its own.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  constexpr std::size_t kDraw = 128;
  for (std::size_t at = 0; at < size; at += kDraw) {
    AddWindows(bytes + at, std::min(kDraw, size - at), 'r');
  }
}

}  // namespace secret_scan
