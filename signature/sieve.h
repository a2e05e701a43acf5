#pragma once

// Trial division of prime candidates by the small primes, on machine words, before any
// exponentiation.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace signature::sieve {

/// The small-prime table holds every odd prime below this, and so bounds the back end's
/// kTrialDivisionLimit (signature/bignum.h): the odd primes below that, and the few past it up
/// to LargestDivisor, divide prime candidates before any exponentiation.
inline constexpr std::uint32_t kTableLimit = 65536;

/// The odd primes below kTableLimit, ascending.
std::span<const std::uint32_t> SmallPrimes();

/// The largest small prime that TrialDivide divides by. Divisors are tried in groups whose
/// product fits a word, and the group that holds the last prime below kTrialDivisionLimit is
/// tried whole: 16421 for a limit of 16384 (the last group is 16381, 16411, 16417 and 16421),
/// 65521 for 65536.
std::uint32_t LargestDivisor();

/// What trial division says of a candidate.
enum class Sieved {
  kDivisible,  ///< some odd prime up to LargestDivisor(), or 65537, divides it
  kRefused,    ///< no divisor does, but the search takes no such prime: it is 1 modulo 65537,
               ///< which would leave 65537 without an inverse modulo n - 1, or 1 modulo 2^32,
               ///< so that n - 1 holds 2 at least 32 times (see kMaxTwoAdicity)
  kPass,
};

/// The search's candidates n have n - 1 = d 2^s with s at most this: the sieve refuses the rest,
/// 1 in 2^31 of them (a share of the primes that no key would miss), so that a prime's
/// Miller-Rabin squarings run a fixed count of 30 whatever its s, instead of one per bit of n.
/// For sizes that are a multiple of 64 bits, a 2048-bit key's primes among them, d then fills
/// as many words as n, so that the exponentiation's length does not tell s either.
inline constexpr std::size_t kMaxTwoAdicity = 31;

/// Trial division of the odd number `limbs` (larger than 65537) by the odd primes up to
/// LargestDivisor() and by 65537, without a division instruction or a branch on the number's
/// digits: the verdict becomes public where the candidate is dropped or passes, and nowhere
/// else. A number that passes takes the same steps whatever its value.
Sieved TrialDivide(std::span<const std::uint64_t> limbs);

__extension__ using U128 = unsigned __int128;

/// Remainders by one divisor through its precomputed reciprocal, in two multiplications and
/// masked corrections (Moller and Granlund, "Improved division by invariant integers", 2011):
/// the same instructions for every operand, where a division instruction's time depends on
/// them on many CPUs.
class Reciprocal {
 public:
  /// The divisor 1, until assigned.
  constexpr Reciprocal() : Reciprocal(1) {}
  /// For a divisor > 0.
  constexpr explicit Reciprocal(std::uint64_t divisor)
      : shift_(static_cast<unsigned>(std::countl_zero(divisor))),
        d_(divisor << shift_),
        v_(static_cast<std::uint64_t>(~U128{0} / d_)) {}

  /// (high * 2^64 + low) mod the divisor, for high < divisor.
  constexpr std::uint64_t Remainder(std::uint64_t high, std::uint64_t low) const {
    // Shifted with the divisor, high stays below it; (low >> 1) >> (63 - shift) is low's top
    // `shift` bits, also for shift 0.
    const std::uint64_t u1 = (high << shift_) | ((low >> 1) >> (63 - shift_));
    const std::uint64_t u0 = low << shift_;
    const U128 q = U128{u1} * v_ + ((U128{u1 + 1} << 64) | u0);
    std::uint64_t r = u0 - static_cast<std::uint64_t>(q >> 64) * d_;
    r += Below(static_cast<std::uint64_t>(q), r) & d_;
    r -= ~Below(r, d_) & d_;
    return r >> shift_;
  }

  /// x mod the divisor, for any 128-bit x.
  constexpr std::uint64_t Remainder(U128 x) const {
    return Remainder(Remainder(0, static_cast<std::uint64_t>(x >> 64)),
                     static_cast<std::uint64_t>(x));
  }

 private:
  // All ones when a < b, else zero: the borrow of a - b.
  static constexpr std::uint64_t Below(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((U128{a} - b) >> 64);
  }

  unsigned shift_;
  std::uint64_t d_;  // the divisor shifted up to its top bit
  std::uint64_t v_;  // floor((2^128 - 1) / d_) - 2^64, the cast dropping the 2^64
};

}  // namespace signature::sieve
