#pragma once

// The big-number vocabulary that key generation is written in. One back end implements it
// (chosen at build time); the prime search, key assembly and encodings above it are shared.
//
// Every value may be secret: a BigNum wipes its digits when it dies. The exponentiations and
// Montgomery's forms and squarings take the back end's paths for secrets: with OpenSSL its
// constant-time ones, on contexts that bignum_openssl.cpp sets up without a branch on the
// modulus. Of the rest, the conversions, +, - and MaskBits take the same steps for numbers of
// the same word counts but for the trim of the result to its count of words; *, %, <=>,
// ModInverse and ModWord divide or branch on the digits, and key generation uses them on public
// numbers only: its arithmetic on secrets is in signature/limbs.h. libgcrypt has no constant-time
// path: gcry_mpi_powm is a sliding window that branches on the exponent's bits and divides in
// data-dependent time, so with that back end ModExp, ModExp2 and the squarings run in variable
// time on the secret primes, as its conversions do; the build takes it only when asked to by
// name. Running out of memory inside the back end ends the process, as it would for any other
// allocation.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "signature/secret.h"

namespace signature {

/// A non-negative integer of any size.
class BigNum {
 public:
  /// Zero.
  BigNum();
  ~BigNum();
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;
  // Copies of secrets are made on purpose only, through Clone.
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;

  /// The number whose big-endian digits are `bytes` (empty gives zero).
  static BigNum FromBytes(std::span<const std::uint8_t> bytes);
  static BigNum FromWord(std::uint64_t value);
  BigNum Clone() const;

  /// Minimal big-endian digits: no leading zero byte; zero gives no bytes.
  SecretBytes ToBytes() const;
  /// Big-endian digits in exactly `width` bytes, zeros in front; the number must fit in them.
  SecretBytes ToBytes(std::size_t width) const;
  /// Number of significant bits; 0 for zero.
  std::size_t BitLength() const;
  bool IsZero() const;
  bool IsOdd() const;
  bool IsBitSet(std::size_t bit) const;
  void SetBit(std::size_t bit);
  /// Keeps the low `bits` bits.
  void MaskBits(std::size_t bits);
  /// The remainder of this number divided by `divisor` (non-zero).
  std::uint64_t ModWord(std::uint64_t divisor) const;

  friend std::strong_ordering operator<=>(const BigNum& a, const BigNum& b);
  friend bool operator==(const BigNum& a, const BigNum& b) { return (a <=> b) == 0; }

  friend BigNum operator+(const BigNum& a, const BigNum& b);
  /// Requires a >= b.
  friend BigNum operator-(const BigNum& a, const BigNum& b);
  friend BigNum operator*(const BigNum& a, const BigNum& b);
  /// a mod m, m non-zero.
  friend BigNum operator%(const BigNum& a, const BigNum& m);
  friend BigNum operator>>(const BigNum& a, std::size_t bits);

  /// base^exp mod m for odd m > 1, on the back end's path for secret exponents (see above),
  /// through a Montgomery context of m.
  friend BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& m);
  /// ModExp of two independent triples at once, as fast as one where the back end and the CPU
  /// can interleave them.
  friend std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1,
                                           const BigNum& m1, const BigNum& base2,
                                           const BigNum& exp2, const BigNum& m2);
  /// The inverse of a modulo m, or nothing when gcd(a, m) != 1. In variable time: the key's
  /// inverses are limbs::InverseModOdd and limbs::InverseOfPublicExponent.
  friend std::optional<BigNum> ModInverse(const BigNum& a, const BigNum& m);
  /// All ones when a == b, else zero, without a branch on their digits where the back end
  /// allows: OpenSSL compares every word of two numbers of the same word count under masks
  /// (BN_ucmp's path for BN_FLG_CONSTTIME); libgcrypt compares in variable time.
  friend std::uint64_t EqualMask(const BigNum& a, const BigNum& b);

 private:
  void* handle_;  // the back end's own number
  explicit BigNum(void* handle) : handle_(handle) {}
  friend struct BigNumAccess;
};

/// Repeated squaring modulo one odd m > 1, as Miller-Rabin does it, without the set-up of an
/// exponentiation for each step: on OpenSSL's constant-time Montgomery multiplication, or on
/// libgcrypt's variable-time one (see above). A number x < m goes in through ToMont and comes back
/// through FromMont; in between, forms are equal exactly when the numbers are. With OpenSSL the
/// context is set up on constant-time words (where BN_MONT_CTX_set would divide and invert by
/// branches on m), once the library is found to lay its contexts out as this build expects;
/// otherwise by BN_MONT_CTX_set.
class Montgomery {
 public:
  explicit Montgomery(const BigNum& m);
  ~Montgomery();
  Montgomery(Montgomery&& other) noexcept;
  Montgomery& operator=(Montgomery&& other) noexcept;
  Montgomery(const Montgomery&) = delete;
  Montgomery& operator=(const Montgomery&) = delete;

  /// The form of x, for x < m.
  BigNum ToMont(const BigNum& x) const;
  /// The number of the form x.
  BigNum FromMont(const BigNum& x) const;
  /// The form of y^2 mod m, for x the form of y.
  BigNum ModSquare(const BigNum& x) const;

  /// ModExp modulo m, without setting up the back end's context for m again.
  friend BigNum ModExp(const BigNum& base, const BigNum& exp, const Montgomery& m);
  /// ModExp2 modulo m1 and m2, likewise.
  friend std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1,
                                           const Montgomery& m1, const BigNum& base2,
                                           const BigNum& exp2, const Montgomery& m2);

 private:
  BigNum m_;
  void* handle_;  // the back end's own context, if it has one
};

namespace sieve {

/// Besides the two classes above, a back end defines this bound: the odd primes below it (it
/// is at most sieve::kTableLimit, 65536), and the rest of the group of divisors that the last of
/// them begins or joins (sieve::LargestDivisor), divide prime candidates before any
/// exponentiation.
/// Each one spares the exponentiations of a share 1/p of the candidates for a few cycles each,
/// so the costlier the back end's exponentiation, the further trial division pays; the
/// benchmark (pairforge_bench) shows where the search's time goes.
extern const std::uint32_t kTrialDivisionLimit;

}  // namespace sieve

}  // namespace signature
