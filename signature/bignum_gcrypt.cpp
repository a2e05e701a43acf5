// BigNum on libgcrypt's MPI.
//
// libgcrypt is used for arithmetic only. Its random generator is never asked for anything (all
// randomness comes from the platform source above this interface), and it is set up so that it
// says nothing of its own: no secure memory, hence no secure-memory warnings, and no log output.

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/memory.h"
#include "signature/bignum.h"

namespace signature {

// Exponentiation costs several times OpenSSL's here, so trial division by every prime below
// 2^16 still pays: it spares about ten exponentiations a key (pairforge_bench measures both
// sides, BM_DrawCandidate and BM_ModExp2).
const std::uint32_t sieve::kTrialDivisionLimit = 65536;

struct BigNumAccess {
  static gcry_mpi_t Get(const BigNum& n) { return static_cast<gcry_mpi_t>(n.handle_); }
  static BigNum Wrap(gcry_mpi_t mpi) { return BigNum(mpi); }
};

namespace {

// Oldest release whose MPI calls and initialisation sequence this file relies on.
constexpr char kMinimumVersion[] = "1.8.0";

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "pairforge: %s in big-number arithmetic\n", what);
  std::abort();
}

extern "C" void Quiet(void*, int, const char*, va_list) {}

// libgcrypt frees without wiping the blocks that hold digits on their way: the old block when a
// number grows, the byte buffer of an export. Every block it allocates therefore carries its
// size in front and is wiped when it is freed or moved.
constexpr std::size_t kHeader = alignof(std::max_align_t);

extern "C" void* WipingAlloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

std::size_t SizeOf(void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(p) - kHeader, sizeof size);
  return size;
}

extern "C" void WipingFree(void* p) {
  if (p == nullptr) return;
  platform::memory::Wipe(p, SizeOf(p));
  std::free(static_cast<unsigned char*>(p) - kHeader);
}

extern "C" void* WipingRealloc(void* p, std::size_t size) {
  if (p == nullptr) return WipingAlloc(size);
  void* moved = WipingAlloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(SizeOf(p), size));
  WipingFree(p);
  return moved;
}

extern "C" int NeverSecure(const void*) { return 0; }

// Once, before the first number: libgcrypt insists on being initialised before use.
void Initialise() {
  static const bool done = [] {
    gcry_set_allocation_handler(WipingAlloc, WipingAlloc, NeverSecure, WipingRealloc, WipingFree);
    gcry_set_log_handler(Quiet, nullptr);
    if (gcry_check_version(kMinimumVersion) == nullptr) Fatal("libgcrypt too old");
    // Plain memory: secure memory would want locked pages and warn without them. Our numbers
    // wipe themselves on release whatever memory they live in.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

gcry_mpi_t New() {
  Initialise();
  return gcry_mpi_new(0);
}

gcry_mpi_t Raw(const BigNum& n) { return BigNumAccess::Get(n); }

unsigned Bits(std::size_t bits) { return static_cast<unsigned>(bits); }

}  // namespace

BigNum::BigNum() : handle_(New()) {}

// gcry_mpi_release wipes the limbs before it frees them, as WipingFree would anyway.
BigNum::~BigNum() { gcry_mpi_release(static_cast<gcry_mpi_t>(handle_)); }

BigNum::BigNum(BigNum&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

BigNum BigNum::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return BigNum();
  Initialise();
  gcry_mpi_t mpi = nullptr;
  if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
    Fatal("out of memory");
  }
  return BigNum(mpi);
}

// gcry_mpi_set_ui takes an unsigned long, 32 bits on Windows: go through bytes instead.
BigNum BigNum::FromWord(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return FromBytes(bytes);
}

BigNum BigNum::Clone() const { return BigNum(gcry_mpi_copy(Raw(*this))); }

SecretBytes BigNum::ToBytes() const { return ToBytes((BitLength() + 7) / 8); }

// libgcrypt writes a number's own digits only: they go to the end of the width.
SecretBytes BigNum::ToBytes(std::size_t width) const {
  const std::size_t length = (BitLength() + 7) / 8;
  if (length > width) Fatal("a number wider than its bytes");
  SecretBytes out(width);
  if (length == 0) return out;
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data() + (width - length), length, &written,
                     Raw(*this)) != 0 ||
      written != length) {
    Fatal("failed export");
  }
  return out;
}

std::size_t BigNum::BitLength() const { return gcry_mpi_get_nbits(Raw(*this)); }

bool BigNum::IsZero() const { return BitLength() == 0; }

bool BigNum::IsOdd() const { return IsBitSet(0); }

bool BigNum::IsBitSet(std::size_t bit) const {
  return gcry_mpi_test_bit(Raw(*this), Bits(bit)) != 0;
}

void BigNum::SetBit(std::size_t bit) { gcry_mpi_set_bit(Raw(*this), Bits(bit)); }

// gcry_mpi_clear_highbit keeps the limb that held bit `bits` as the number's top one even when
// it is left zero, and libgcrypt's division then divides by that zero limb (SIGFPE) when such a
// number is a divisor, as a number made behind a leading one byte (limbs::BehindOne) is. A shift
// by no bits counts the limbs again.
void BigNum::MaskBits(std::size_t bits) {
  gcry_mpi_clear_highbit(Raw(*this), Bits(bits));
  gcry_mpi_rshift(Raw(*this), Raw(*this), 0);
}

std::uint64_t BigNum::ModWord(std::uint64_t divisor) const {
  const BigNum remainder = *this % FromWord(divisor);
  std::uint64_t value = 0;
  for (std::uint8_t byte : remainder.ToBytes()) value = (value << 8) | byte;
  return value;
}

std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) {
  return gcry_mpi_cmp(Raw(a), Raw(b)) <=> 0;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
  gcry_mpi_t r = New();
  gcry_mpi_add(r, Raw(a), Raw(b));
  return BigNumAccess::Wrap(r);
}

BigNum operator-(const BigNum& a, const BigNum& b) {
  gcry_mpi_t r = New();
  gcry_mpi_sub(r, Raw(a), Raw(b));
  return BigNumAccess::Wrap(r);
}

BigNum operator*(const BigNum& a, const BigNum& b) {
  gcry_mpi_t r = New();
  gcry_mpi_mul(r, Raw(a), Raw(b));
  return BigNumAccess::Wrap(r);
}

// Both operands are non-negative, so libgcrypt's remainder is the non-negative one.
BigNum operator%(const BigNum& a, const BigNum& m) {
  gcry_mpi_t r = New();
  gcry_mpi_mod(r, Raw(a), Raw(m));
  return BigNumAccess::Wrap(r);
}

BigNum operator>>(const BigNum& a, std::size_t bits) {
  gcry_mpi_t r = New();
  gcry_mpi_rshift(r, Raw(a), Bits(bits));
  return BigNumAccess::Wrap(r);
}

// In variable time, like this back end's exponentiation.
std::uint64_t EqualMask(const BigNum& a, const BigNum& b) {
  return gcry_mpi_cmp(Raw(a), Raw(b)) == 0 ? ~std::uint64_t{0} : 0;
}

// libgcrypt has no separate constant-time exponentiation: gcry_mpi_powm is the one its own RSA
// secret-key operations run on, with the side-channel hardening those get (since 1.7.8, for
// CVE-2017-7526, it reads its whole table of powers for every window, so that cache accesses
// do not follow the exponent's bits). It still runs in variable time on a secret exponent: its
// sliding window branches on the exponent's bits and its reductions divide in time that depends
// on the operands. That is why the build takes this back end only when asked to by name.
BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& m) {
  gcry_mpi_t r = New();
  gcry_mpi_powm(r, Raw(base), Raw(exp), Raw(m));
  return BigNumAccess::Wrap(r);
}

// libgcrypt has no interleaved form: one after the other.
std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1, const BigNum& m1,
                                  const BigNum& base2, const BigNum& exp2, const BigNum& m2) {
  return {ModExp(base1, exp1, m1), ModExp(base2, exp2, m2)};
}

// Here too libgcrypt promises no timing behaviour; gcry_mpi_invm is what it offers.
std::optional<BigNum> ModInverse(const BigNum& a, const BigNum& m) {
  gcry_mpi_t r = New();
  if (gcry_mpi_invm(r, Raw(a), Raw(m)) == 0) {
    gcry_mpi_release(r);
    return std::nullopt;
  }
  return BigNumAccess::Wrap(r);
}

// libgcrypt has no Montgomery form in its interface: a form is the number itself, and a square
// is gcry_mpi_mulm, the multiplication its own secret-key operations use.
Montgomery::Montgomery(const BigNum& m) : m_(m.Clone()), handle_(nullptr) {}

Montgomery::~Montgomery() = default;

Montgomery::Montgomery(Montgomery&& other) noexcept
    : m_(std::move(other.m_)), handle_(other.handle_) {}

Montgomery& Montgomery::operator=(Montgomery&& other) noexcept {
  std::swap(m_, other.m_);
  return *this;
}

BigNum Montgomery::ToMont(const BigNum& x) const { return x.Clone(); }

BigNum Montgomery::FromMont(const BigNum& x) const { return x.Clone(); }

BigNum Montgomery::ModSquare(const BigNum& x) const {
  gcry_mpi_t r = New();
  gcry_mpi_mulm(r, Raw(x), Raw(x), Raw(m_));
  return BigNumAccess::Wrap(r);
}

BigNum ModExp(const BigNum& base, const BigNum& exp, const Montgomery& m) {
  return ModExp(base, exp, m.m_);
}

std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1, const Montgomery& m1,
                                  const BigNum& base2, const BigNum& exp2, const Montgomery& m2) {
  return ModExp2(base1, exp1, m1.m_, base2, exp2, m2.m_);
}

}  // namespace signature
