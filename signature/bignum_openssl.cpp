// BigNum on OpenSSL's libcrypto BIGNUM.

#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "signature/bignum.h"
#include "signature/declassify.h"
#include "signature/limbs.h"

namespace signature {

// Past 2^14, more trial division costs more than the exponentiations it spares: pairforge_bench
// measures both sides, a candidate's trial division (BM_DrawCandidate) and an exponentiation in
// a pair (BM_ModExp2).
const std::uint32_t sieve::kTrialDivisionLimit = 16384;

namespace {

// OpenSSL 3 lays out a number and a Montgomery context as below (its bn_local.h), types that
// its headers keep opaque. Two things here rely on it: the memcheck build declares a number's
// count of words public (PublicLength), and Montgomery contexts are filled in by SetUp, once
// ContextLayoutHolds has found OpenSSL's own set-up of a public modulus where these say.
struct NumberLayout {
  BN_ULONG* d;  // the words, least significant first
  int top;      // how many are in use
  int dmax;
  int neg;
  int flags;
};
struct MontgomeryLayout {
  int ri;  // the bits of R
  NumberLayout rr;
  NumberLayout n;
  NumberLayout ni;
  BN_ULONG n0[2];
  int flags;
};

template <class T>
T Read(const void* object, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
  return value;
}

template <class T>
void Write(void* object, std::size_t offset, const T& value) {
  std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
}

// OpenSSL keeps every number trimmed to its count of words, and trims it after each operation
// by looking at its top words (bn_correct_top): the count is no secret to OpenSSL, which sizes
// every later loop and buffer by it, and for the numbers of key generation it tells only
// whether a top word is zero, which happens with probability 2^-64. It is declared public here,
// once for each number that leaves this file, so that memcheck follows the digits themselves.
void PublicLength(const void* bn) {
  constexpr std::size_t kFrom = offsetof(NumberLayout, top);
  Declassify(std::span(static_cast<const std::uint8_t*>(bn) + kFrom, sizeof(NumberLayout) - kFrom));
}

}  // namespace

struct BigNumAccess {
  static BIGNUM* Get(const BigNum& n) { return static_cast<BIGNUM*>(n.handle_); }
  static BigNum Wrap(BIGNUM* bn) {
    PublicLength(bn);
    return BigNum(bn);
  }
};

namespace {

[[noreturn]] void OutOfMemory() {
  std::fputs("pairforge: out of memory in big-number arithmetic\n", stderr);
  std::abort();
}

BIGNUM* Check(BIGNUM* bn) {
  if (bn == nullptr) OutOfMemory();
  // Every number may be a secret: keep OpenSSL on its constant-time paths for all of them.
  BN_set_flags(bn, BN_FLG_CONSTTIME);
  return bn;
}

void Check(int ok) {
  if (ok != 1) OutOfMemory();
}

BIGNUM* New() { return Check(BN_new()); }

// One scratch context per thread, reused by every operation.
BN_CTX* Ctx() {
  struct Holder {
    BN_CTX* ctx = BN_CTX_secure_new();
    ~Holder() { BN_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) OutOfMemory();
  return holder.ctx;
}

const BIGNUM* Raw(const BigNum& n) { return BigNumAccess::Get(n); }

}  // namespace

BigNum::BigNum() : handle_(New()) {}

BigNum::~BigNum() { BN_clear_free(static_cast<BIGNUM*>(handle_)); }

BigNum::BigNum(BigNum&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

BigNum BigNum::FromBytes(std::span<const std::uint8_t> bytes) {
  BIGNUM* bn = New();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn) == nullptr) OutOfMemory();
  return BigNumAccess::Wrap(bn);
}

BigNum BigNum::FromWord(std::uint64_t value) {
  BIGNUM* bn = New();
  Check(BN_set_word(bn, value));
  return BigNum(bn);
}

BigNum BigNum::Clone() const { return BigNumAccess::Wrap(Check(BN_dup(Raw(*this)))); }

SecretBytes BigNum::ToBytes() const {
  return ToBytes(static_cast<std::size_t>(BN_num_bytes(Raw(*this))));
}

SecretBytes BigNum::ToBytes(std::size_t width) const {
  SecretBytes out(width);
  if (BN_bn2binpad(Raw(*this), out.data(), static_cast<int>(width)) < 0) {
    std::fputs("pairforge: a number is wider than the bytes it is written to\n", stderr);
    std::abort();
  }
  return out;
}

std::size_t BigNum::BitLength() const { return static_cast<std::size_t>(BN_num_bits(Raw(*this))); }

bool BigNum::IsZero() const { return BN_is_zero(Raw(*this)) == 1; }

bool BigNum::IsOdd() const { return BN_is_odd(Raw(*this)) == 1; }

bool BigNum::IsBitSet(std::size_t bit) const {
  return BN_is_bit_set(Raw(*this), static_cast<int>(bit)) == 1;
}

void BigNum::SetBit(std::size_t bit) {
  Check(BN_set_bit(static_cast<BIGNUM*>(handle_), static_cast<int>(bit)));
  PublicLength(handle_);
}

void BigNum::MaskBits(std::size_t bits) {
  // BN_mask_bits fails only when the number is already shorter, which leaves it as wanted.
  BN_mask_bits(static_cast<BIGNUM*>(handle_), static_cast<int>(bits));
  PublicLength(handle_);
}

std::uint64_t BigNum::ModWord(std::uint64_t divisor) const {
  const BN_ULONG r = BN_mod_word(Raw(*this), static_cast<BN_ULONG>(divisor));
  if (r == static_cast<BN_ULONG>(-1)) OutOfMemory();
  return r;
}

std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) {
  return BN_cmp(Raw(a), Raw(b)) <=> 0;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
  BIGNUM* r = New();
  Check(BN_add(r, Raw(a), Raw(b)));
  return BigNumAccess::Wrap(r);
}

BigNum operator-(const BigNum& a, const BigNum& b) {
  BIGNUM* r = New();
  Check(BN_sub(r, Raw(a), Raw(b)));
  return BigNumAccess::Wrap(r);
}

BigNum operator*(const BigNum& a, const BigNum& b) {
  BIGNUM* r = New();
  Check(BN_mul(r, Raw(a), Raw(b), Ctx()));
  return BigNumAccess::Wrap(r);
}

BigNum operator%(const BigNum& a, const BigNum& m) {
  BIGNUM* r = New();
  Check(BN_nnmod(r, Raw(a), Raw(m), Ctx()));
  return BigNumAccess::Wrap(r);
}

BigNum operator>>(const BigNum& a, std::size_t bits) {
  BIGNUM* r = New();
  Check(BN_rshift(r, Raw(a), static_cast<int>(bits)));
  return BigNumAccess::Wrap(r);
}

// Through contexts of ours: given none, OpenSSL would set one up itself with BN_MONT_CTX_set.
BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& m) {
  return ModExp(base, exp, Montgomery(m));
}

std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1, const BigNum& m1,
                                  const BigNum& base2, const BigNum& exp2, const BigNum& m2) {
  return ModExp2(base1, exp1, Montgomery(m1), base2, exp2, Montgomery(m2));
}

std::optional<BigNum> ModInverse(const BigNum& a, const BigNum& m) {
  BIGNUM* r = New();
  if (BN_mod_inverse(r, Raw(a), Raw(m), Ctx()) == nullptr) {
    BN_clear_free(r);
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) != ERR_LIB_BN || ERR_GET_REASON(err) != BN_R_NO_INVERSE) OutOfMemory();
    ERR_clear_error();
    return std::nullopt;
  }
  return BigNumAccess::Wrap(r);
}

std::uint64_t EqualMask(const BigNum& a, const BigNum& b) {
  // -1, 0 or 1, made from masks over every word when both have as many.
  const auto order = static_cast<std::uint64_t>(std::int64_t{BN_ucmp(Raw(a), Raw(b))});
  return 0 - (((order - 1) & ~order) >> 63);
}

namespace {

BIGNUM* Field(BN_MONT_CTX* mont, std::size_t offset) {
  return reinterpret_cast<BIGNUM*>(reinterpret_cast<std::uint8_t*>(mont) + offset);
}

std::span<BN_ULONG> Words(const BIGNUM* bn) {
  return {Read<BN_ULONG*>(bn, offsetof(NumberLayout, d)),
          static_cast<std::size_t>(Read<int>(bn, offsetof(NumberLayout, top)))};
}

// Fills the new context `mont` for the odd m > 1 as BN_MONT_CTX_set does (R = 2^(64 words of
// m), RR = R^2 mod m, n0 = -m^-1 mod 2^64, m itself), where BN_MONT_CTX_set finds RR by BN_div
// and n0 by BN_mod_inverse, both of which branch on m: n0 by signature/limbs.h, RR by its
// doublings and then squarings on OpenSSL's Montgomery product, which needs no more of the
// context than m and n0.
void SetUp(BN_MONT_CTX* mont, const BIGNUM* m) {
  BIGNUM* n = Field(mont, offsetof(MontgomeryLayout, n));
  if (BN_copy(n, m) == nullptr) OutOfMemory();
  BN_set_flags(n, BN_FLG_CONSTTIME);
  const std::span<BN_ULONG> words = Words(n);
  const int bits = static_cast<int>(BN_BITS2 * words.size());
  Write(mont, offsetof(MontgomeryLayout, ri), bits);
  const BN_ULONG n0[2] = {limbs::NegativeInverse(words[0]), 0};
  Write(mont, offsetof(MontgomeryLayout, n0), n0);
  const limbs::SquaringStart start =
      limbs::StartOfRSquared(limbs::Words(words.begin(), words.end()));
  BIGNUM* rr = Field(mont, offsetof(MontgomeryLayout, rr));
  if (BN_copy(rr, n) == nullptr) OutOfMemory();  // as many words as m
  std::ranges::copy(start.x, Words(rr).begin());
  for (std::size_t i = 0; i < start.squarings; ++i) {
    Check(BN_mod_mul_montgomery(rr, rr, rr, mont, Ctx()));
    PublicLength(rr);
  }
  // As OpenSSL keeps RR: as many words as m, the top one zero where it happens to be.
  Write(rr, offsetof(NumberLayout, top), static_cast<int>(words.size()));
}

// Whether this OpenSSL keeps its Montgomery contexts as MontgomeryLayout says: its own set-up
// of a public modulus is read where the layout puts each field, first the plain values, then
// through the pointers, and SetUp must give the same context. Otherwise contexts are set up by
// BN_MONT_CTX_set, which branches on the modulus, and the memcheck key probe says so.
bool ContextLayoutHolds() {
  if constexpr (sizeof(BN_ULONG) != sizeof(std::uint64_t)) return false;
  constexpr int kWords = 3;  // of 158 bits
  BIGNUM* m = nullptr;
  if (BN_hex2bn(&m, "2C0FFEE0123456789ABCDEF0FEDCBA987654321F") == 0) OutOfMemory();
  unsigned char bytes[8 * kWords];
  if (BN_bn2binpad(m, bytes, sizeof bytes) < 0) OutOfMemory();
  limbs::Words digits;
  limbs::FromBytes(bytes, digits);
  BN_MONT_CTX* theirs = BN_MONT_CTX_new();
  BN_MONT_CTX* ours = BN_MONT_CTX_new();
  if (theirs == nullptr || ours == nullptr) OutOfMemory();
  Check(BN_MONT_CTX_set(theirs, m, Ctx()));
  using N0 = std::array<BN_ULONG, 2>;
  const auto plain = [](BN_MONT_CTX* mont) {
    return std::tuple(Read<int>(mont, offsetof(MontgomeryLayout, ri)),
                      Read<int>(mont, offsetof(MontgomeryLayout, n) + offsetof(NumberLayout, top)),
                      Read<int>(mont, offsetof(MontgomeryLayout, rr) + offsetof(NumberLayout, top)),
                      Read<N0>(mont, offsetof(MontgomeryLayout, n0)));
  };
  const auto rr = [](BN_MONT_CTX* mont) {
    return Words(Field(mont, offsetof(MontgomeryLayout, rr)));
  };
  bool holds = plain(theirs) == std::tuple(BN_BITS2 * kWords, kWords, kWords,
                                           N0{limbs::NegativeInverse(digits[0]), 0}) &&
               std::ranges::equal(Words(Field(theirs, offsetof(MontgomeryLayout, n))), digits);
  if (holds) {
    SetUp(ours, m);
    holds = plain(ours) == plain(theirs) && std::ranges::equal(rr(ours), rr(theirs));
  }
  BN_MONT_CTX_free(ours);
  BN_MONT_CTX_free(theirs);
  BN_free(m);
  return holds;
}

bool OwnSetUp() {
  static const bool holds = ContextLayoutHolds();
  return holds;
}

}  // namespace

// Montgomery products on the assembly path that BN_mod_exp_mont_consttime runs on: it takes the
// same instructions for every operand that fills the modulus's words, which all but one in
// 2^64 do (a shorter one is still reduced right, by the generic path).
Montgomery::Montgomery(const BigNum& m) : m_(m.Clone()), handle_(BN_MONT_CTX_new()) {
  auto* mont = static_cast<BN_MONT_CTX*>(handle_);
  if (mont == nullptr) OutOfMemory();
  if (OwnSetUp()) {
    SetUp(mont, Raw(m));
  } else {
    Check(BN_MONT_CTX_set(mont, Raw(m), Ctx()));
  }
  for (std::size_t number : {offsetof(MontgomeryLayout, rr), offsetof(MontgomeryLayout, n),
                             offsetof(MontgomeryLayout, ni)}) {
    PublicLength(Field(mont, number));
  }
}

Montgomery::~Montgomery() { BN_MONT_CTX_free(static_cast<BN_MONT_CTX*>(handle_)); }

Montgomery::Montgomery(Montgomery&& other) noexcept
    : m_(std::move(other.m_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}

Montgomery& Montgomery::operator=(Montgomery&& other) noexcept {
  std::swap(m_, other.m_);
  std::swap(handle_, other.handle_);
  return *this;
}

BigNum Montgomery::ToMont(const BigNum& x) const {
  BIGNUM* r = New();
  Check(BN_to_montgomery(r, Raw(x), static_cast<BN_MONT_CTX*>(handle_), Ctx()));
  return BigNumAccess::Wrap(r);
}

BigNum Montgomery::FromMont(const BigNum& x) const {
  BIGNUM* r = New();
  Check(BN_from_montgomery(r, Raw(x), static_cast<BN_MONT_CTX*>(handle_), Ctx()));
  return BigNumAccess::Wrap(r);
}

BigNum Montgomery::ModSquare(const BigNum& x) const {
  BIGNUM* r = New();
  Check(BN_mod_mul_montgomery(r, Raw(x), Raw(x), static_cast<BN_MONT_CTX*>(handle_), Ctx()));
  return BigNumAccess::Wrap(r);
}

BigNum ModExp(const BigNum& base, const BigNum& exp, const Montgomery& m) {
  BIGNUM* r = New();
  Check(BN_mod_exp_mont_consttime(r, Raw(base), Raw(exp), Raw(m.m_), Ctx(),
                                  static_cast<BN_MONT_CTX*>(m.handle_)));
  return BigNumAccess::Wrap(r);
}

std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1, const Montgomery& m1,
                                  const BigNum& base2, const BigNum& exp2, const Montgomery& m2) {
  BIGNUM* r1 = New();
  BIGNUM* r2 = New();
  Check(BN_mod_exp_mont_consttime_x2(
      r1, Raw(base1), Raw(exp1), Raw(m1.m_), static_cast<BN_MONT_CTX*>(m1.handle_), r2, Raw(base2),
      Raw(exp2), Raw(m2.m_), static_cast<BN_MONT_CTX*>(m2.handle_), Ctx()));
  return {BigNumAccess::Wrap(r1), BigNumAccess::Wrap(r2)};
}

}  // namespace signature
