#pragma once

// The big-number vocabulary that key generation is written in. One back end implements it
// (chosen at build time); the prime search, key assembly and encodings above it are shared.
//
// Every value may be secret: a BigNum wipes its digits when it dies, and the operations on
// secret operands (ModExp, ModInverse) take the back end's paths for secrets: OpenSSL's
// constant-time ones, or libgcrypt's general ones, hardened but with no timing promise. Running out
// of memory inside the back end ends the process, as it would for any other allocation.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "signature/secret.h"

namespace signature {

/// Odd primes below this bound divide prime candidates before any exponentiation. Each one
/// spares the exponentiations of a share 1/p of the candidates for a few cycles each, so the
/// costlier the back end's exponentiation, the further trial division pays (at most 65536).
extern const std::uint32_t kTrialDivisionLimit;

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

  /// base^exp mod m for odd m > 1, on the back end's path for secret exponents (see above).
  friend BigNum ModExp(const BigNum& base, const BigNum& exp, const BigNum& m);
  /// ModExp of two independent triples at once, as fast as one where the back end and the CPU
  /// can interleave them.
  friend std::pair<BigNum, BigNum> ModExp2(const BigNum& base1, const BigNum& exp1,
                                           const BigNum& m1, const BigNum& base2,
                                           const BigNum& exp2, const BigNum& m2);
  /// The inverse of a modulo m, or nothing when gcd(a, m) != 1.
  friend std::optional<BigNum> ModInverse(const BigNum& a, const BigNum& m);

 private:
  void* handle_;  // the back end's own number
  explicit BigNum(void* handle) : handle_(handle) {}
  friend struct BigNumAccess;
};

}  // namespace signature
