#include <windows.h>
// Needs windows.h before it.
#include <wincrypt.h>

#include <algorithm>
#include <string>

#include "platform/random_internal.h"
#include "platform/windows/error_text.h"

namespace platform::random {

namespace {

// One provider for the life of the process: key generation reads thousands of times.
class Provider {
 public:
  Provider() {
    if (!::CryptAcquireContextW(&handle_, nullptr, nullptr, PROV_RSA_FULL,
                                CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
      error_ = "CryptAcquireContext: " + windows::SystemText(::GetLastError());
      handle_ = 0;
    }
  }
  ~Provider() {
    if (handle_ != 0) ::CryptReleaseContext(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  HCRYPTPROV handle() const { return handle_; }
  const std::string& error() const { return error_; }

 private:
  HCRYPTPROV handle_ = 0;
  std::string error_;
};

}  // namespace

// CryptGenRandom is seeded by the system before any process runs, so it never makes a reader
// wait and the blocked-read warning has nothing to report here.
Result<> ReadSource(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  static const Provider provider;
  if (provider.handle() == 0) return Fail(provider.error());
  std::size_t done = 0;
  while (done < out.size()) {
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!::CryptGenRandom(provider.handle(), n, out.data() + done)) {
      return Fail("CryptGenRandom: " + windows::SystemText(::GetLastError()));
    }
    done += n;
  }
  return {};
}

// A new process starts from its program, never from a copy of this one's memory: ordinary
// memory serves, and there is no fork to handle.
Block& PoolBlock() {
  static Block block{};
  return block;
}

bool OnFork(void (*)(), void (*)(), void (*)()) { return true; }

}  // namespace platform::random
