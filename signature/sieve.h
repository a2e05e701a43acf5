#pragma once

// Trial division of prime candidates by the small primes, on machine words, before any
// exponentiation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "signature/secret.h"

namespace signature::sieve {

/// The small-prime table holds every odd prime below this, and so bounds the back end's
/// kTrialDivisionLimit (signature/bignum.h): the odd primes below that divide prime candidates
/// before any exponentiation.
inline constexpr std::uint32_t kTableLimit = 65536;

/// The odd primes below kTableLimit, ascending.
std::span<const std::uint32_t> SmallPrimes();

/// A number's digits as little-endian 64-bit words, in memory that is wiped when freed.
using SecretWords = std::vector<std::uint64_t, WipingAllocator<std::uint64_t>>;

/// Replaces `limbs` with the number whose big-endian digits are `bigEndian`.
void ToLimbs(std::span<const std::uint8_t> bigEndian, SecretWords& limbs);

enum class Verdict {
  kComposite,    ///< some divisor below kTrialDivisionLimit, or 65537, divides it
  kOneMod65537,  ///< no divisor does, but it is 1 modulo 65537
  kPass,
};

/// Trial division of the odd number `limbs` (larger than 65537) by the odd primes below
/// kTrialDivisionLimit and by 65537. A number that passes takes the same steps whatever its
/// value.
Verdict TrialDivide(std::span<const std::uint64_t> limbs);

/// (high * 2^64 + low) mod divisor, for high < divisor: one machine division where the CPU has
/// one for 128 bits by 64.
std::uint64_t Remainder(std::uint64_t high, std::uint64_t low, std::uint64_t divisor);

}  // namespace signature::sieve
