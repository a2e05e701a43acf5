/*
 * Decides primality for numbers of any size, through one three-way classification that both public
 * tests read. Values of at most 64 bits go through trial division by a table of small primes,
 * which settles them or hands them on; larger ones go through the search's sieve. Whatever is left
 * undecided takes Miller-Rabin rounds, and only those draw from `random`.
 */
#include "tests/support/primality.h"

#include "signature/limbs.h"
#include "signature/prime_search.h"
#include "signature/prime_search_internal.h"
#include "signature/sieve.h"

namespace signature::testing {

namespace {

// The search's rounds on an odd n > 4, whose n - 1 holds 2 at most its bit length less one
// times.
platform::Result<bool> MillerRabin(const BigNum& n, const RandomFill& random) {
  // The bound is reached when n - 1 is a power of two: 17 has 5 bits, and 16 = 2^4.
  const Candidate c = Prepare(n.Clone(), n.BitLength(), n.BitLength() - 1);
  auto first = Round(c, random);
  if (!first || !*first) return first;
  return LaterRounds(c, kMillerRabinRounds - 1, random);
}

enum class Primality { kComposite, kPrimeOneMod65537, kPrime };

platform::Result<Primality> Classify(const BigNum& n, const RandomFill& random) {
  const Primality prime =
      n.ModWord(kPublicExponent) == 1 ? Primality::kPrimeOneMod65537 : Primality::kPrime;
  if (n.BitLength() <= 64) {
    const SecretBytes bytes = n.ToBytes();
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = v << 8 | b;
    if (v < 2) return Primality::kComposite;
    if (v % 2 == 0) return v == 2 ? prime : Primality::kComposite;
    for (std::uint64_t p : sieve::SmallPrimes()) {
      // Equality must go on to the division: for v = 9 and p = 3, 9 > 9 is false, and 9 % 3 then
      // finds the factor.
      if (p * p > v) return prime;
      if (v % p == 0) return Primality::kComposite;
    }
  } else {
    if (!n.IsOdd()) return Primality::kComposite;
    limbs::Words words;
    limbs::FromBytes(n.ToBytes(), words);
    // A number the search refuses may still be prime.
    if (sieve::TrialDivide(words) == sieve::Sieved::kDivisible) return Primality::kComposite;
  }
  // Values of at most 64 bits also get here, when the table ends before their square root.
  auto passed = MillerRabin(n, random);
  if (!passed) return std::unexpected(passed.error());
  return *passed ? prime : Primality::kComposite;
}

}  // namespace

platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random) {
  auto primality = Classify(n, random);
  if (!primality) return std::unexpected(primality.error());
  return *primality != Primality::kComposite;
}

platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random) {
  auto primality = Classify(n, random);
  if (!primality) return std::unexpected(primality.error());
  return *primality == Primality::kPrime;
}

}  // namespace signature::testing
