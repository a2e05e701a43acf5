// BigNum on OpenSSL's libcrypto BIGNUM.

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "signature/bignum.h"
#include "signature/declassify.h"

namespace signature {

// Past 2^14, more trial division costs more than the exponentiations it spares: pairforge_bench
// measures both sides, a candidate's trial division (BM_DrawCandidate) and an exponentiation in
// a pair (BM_ModExp2).
const std::uint32_t sieve::kTrialDivisionLimit = 16384;

namespace {

// OpenSSL keeps every number trimmed to its count of words, and trims it after each operation
// by looking at its top words (bn_correct_top): the count is no secret to OpenSSL, which sizes
// every later loop and buffer by it, and for the numbers of key generation it tells only
// whether a top word is zero, which happens with probability 2^-64. It is declared public here,
// once for each number that leaves this file, so that memcheck follows the digits themselves.
// In the memcheck build only, this reads the count where OpenSSL 3 keeps it: after the pointer
// to the digits, as top, dmax, neg and flags.
constexpr std::size_t kLengthOffset = sizeof(void*);
constexpr std::size_t kLengthSize = 4 * sizeof(int);

void PublicLength(const void* bn) {
  Declassify(std::span(static_cast<const std::uint8_t*>(bn) + kLengthOffset, kLengthSize));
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

BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& m) {
  BIGNUM* r = New();
  Check(BN_mod_exp_mont_consttime(r, Raw(base), Raw(exp), Raw(m), Ctx(), nullptr));
  return BigNumAccess::Wrap(r);
}

std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1, const BigNum& m1,
                                  const BigNum& base2, const BigNum& exp2, const BigNum& m2) {
  // Interleaves the two on CPUs with 52-bit vector multiplies, else runs them one by one.
  BIGNUM* r1 = New();
  BIGNUM* r2 = New();
  Check(BN_mod_exp_mont_consttime_x2(r1, Raw(base1), Raw(exp1), Raw(m1), nullptr, r2, Raw(base2),
                                     Raw(exp2), Raw(m2), nullptr, Ctx()));
  return {BigNumAccess::Wrap(r1), BigNumAccess::Wrap(r2)};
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

// Montgomery products on the assembly path that BN_mod_exp_mont_consttime runs on: it takes the
// same instructions for every operand that fills the modulus's words, which all but one in
// 2^64 do (a shorter one is still reduced right, by the generic path).
Montgomery::Montgomery(const BigNum& m) : m_(m.Clone()), handle_(BN_MONT_CTX_new()) {
  if (handle_ == nullptr) OutOfMemory();
  // m carries BN_FLG_CONSTTIME, so the inverse of its low word is found in constant time too.
  Check(BN_MONT_CTX_set(static_cast<BN_MONT_CTX*>(handle_), Raw(m), Ctx()));
  // Its numbers RR, N and Ni, after its int ri, as OpenSSL 3 lays the context out.
  const auto* numbers = static_cast<const std::uint8_t*>(handle_) + sizeof(void*);
  for (std::size_t i = 0; i < 3; ++i) PublicLength(numbers + i * (kLengthOffset + kLengthSize));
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
