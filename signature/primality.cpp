// The primality test of any number and the search for a single prime, for the tests and the
// benchmark: pf_primality, which no product binary links.

#include <utility>

#include "signature/prime_search.h"
#include "signature/prime_search_internal.h"
#include "signature/sieve.h"

namespace signature {

namespace {

// Miller-Rabin on an odd n > 4 with kMillerRabinRounds random bases. Any composite passes a
// round with probability at most 1/4; the random candidates of the search, far less (see
// SearchPrimePair).
platform::Result<bool> MillerRabin(const BigNum& n, const RandomFill& random) {
  const Candidate c = Prepare(n.Clone());
  auto first = Round(c, random);
  if (!first || !*first) return first;
  return LaterRounds(c, kMillerRabinRounds - 1, random);
}

enum class Verdict { kComposite, kPrimeOneMod65537, kPrime };

platform::Result<Verdict> Classify(const BigNum& n, const RandomFill& random) {
  if (n.BitLength() <= 64) {
    const SecretBytes bytes = n.ToBytes();
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = v << 8 | b;
    if (v < 2) return Verdict::kComposite;
    const Verdict prime = v % kPublicExponent == 1 ? Verdict::kPrimeOneMod65537 : Verdict::kPrime;
    if (v % 2 == 0) return v == 2 ? prime : Verdict::kComposite;
    for (std::uint64_t p : sieve::SmallPrimes()) {
      if (p * p > v) return prime;
      if (v % p == 0) return Verdict::kComposite;
    }
    auto passed = MillerRabin(n, random);
    if (!passed) return std::unexpected(passed.error());
    return *passed ? prime : Verdict::kComposite;
  }
  if (!n.IsOdd()) return Verdict::kComposite;
  sieve::SecretWords limbs;
  sieve::ToLimbs(n.ToBytes(), limbs);
  const sieve::Verdict sieved = sieve::TrialDivide(limbs);
  if (sieved == sieve::Verdict::kComposite) return Verdict::kComposite;
  auto passed = MillerRabin(n, random);
  if (!passed) return std::unexpected(passed.error());
  if (!*passed) return Verdict::kComposite;
  return sieved == sieve::Verdict::kOneMod65537 ? Verdict::kPrimeOneMod65537 : Verdict::kPrime;
}

}  // namespace

platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random) {
  auto verdict = Classify(n, random);
  if (!verdict) return std::unexpected(verdict.error());
  return *verdict != Verdict::kComposite;
}

platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random) {
  auto verdict = Classify(n, random);
  if (!verdict) return std::unexpected(verdict.error());
  return *verdict == Verdict::kPrime;
}

platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random) {
  CandidateBudget budget(bits);
  while (true) {
    auto lanes = FirstRounds({bits, bits}, random, budget);
    if (!lanes) return std::unexpected(lanes.error());
    for (std::optional<Candidate>& lane : *lanes) {
      if (!lane) continue;
      auto passed = LaterRounds(*lane, kMillerRabinRounds - 1, random);
      if (!passed) return std::unexpected(passed.error());
      if (*passed) return std::move(lane->n);
    }
  }
}

}  // namespace signature
