// The search for a key's two primes: fresh candidates past trial division, Miller-Rabin rounds
// two exponentiations at a time, and the budget that ends the search for a stuck source.

#include "signature/prime_search.h"

#include <span>
#include <string>
#include <utility>

#include "signature/constant_time.h"
#include "signature/declassify.h"
#include "signature/limbs.h"
#include "signature/prime_search_internal.h"
#include "signature/sieve.h"

namespace signature {

namespace {

thread_local std::uint64_t modExpCount = 0;

// Every exponentiation modulo a candidate runs through these two, which count it (ModExpCount).
BigNum RoundExp(const BigNum& base, const Candidate& c) {
  ++modExpCount;
  return ModExp(base, c.d, c.mont);
}

std::pair<BigNum, BigNum> RoundExp2(const BigNum& base1, const Candidate& c1, const BigNum& base2,
                                    const Candidate& c2) {
  modExpCount += 2;
  return ModExp2(base1, c1.d, c1.mont, base2, c2.d, c2.mont);
}

using ct::Below;
using ct::Equal;
using ct::IsZero;

std::uint64_t PopCount(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return (x * 0x0101010101010101) >> 56;
}

// 64 for zero. The bits below the lowest set one, counted.
std::uint64_t TrailingZeros(std::uint64_t x) { return PopCount((x & (0 - x)) - 1); }

// The count s of zeros at the bottom of the non-zero number `limbs`, whatever they are: every
// word is looked at, and the words above the lowest non-zero one add nothing.
std::uint64_t CountTwos(std::span<const std::uint64_t> limbs) {
  std::uint64_t s = 0;
  std::uint64_t allZeroSoFar = ~std::uint64_t{0};
  for (std::uint64_t word : limbs) {
    s += allZeroSoFar & TrailingZeros(word);
    allZeroSoFar &= IsZero(word);
  }
  return s;
}

// x >> s, for s below the bits of x: each possible word offset is taken under a mask,
// then the bits shift by a count that the shift instructions take in fixed time.
void ShiftRight(limbs::Words& x, std::uint64_t s) {
  const std::size_t size = x.size();
  const std::uint64_t words = s / 64;
  const std::uint64_t bits = s % 64;
  limbs::Words moved(size, 0);
  for (std::size_t k = 0; k < size; ++k) {
    const std::uint64_t pick = IsZero(words ^ k);
    for (std::size_t i = 0; i + k < size; ++i) moved[i] |= pick & x[i + k];
  }
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t next = i + 1 < size ? moved[i + 1] : 0;
    x[i] = (moved[i] >> bits) | ((next << 1) << (63 - bits));
  }
}

// The one place where a Miller-Rabin round's outcome becomes public. A candidate proven
// composite is dropped, so that fact (and when it was proven) tells nothing about the primes
// kept; for a prime `provenComposite` is zero every time. It is all ones or zero.
bool Composite(std::uint64_t provenComposite) { return Declassify(provenComposite) != 0; }

// Whether x = a^d mod n for a base a proves the candidate composite: unless x is 1, -1 must come
// up among x^(2^j) for j < s. A prime takes every one of the maxS - 1 squarings, whatever its s
// and wherever -1 comes; a composite leaves as soon as it is proven one.
bool IsWitness(const BigNum& x, const Candidate& c) {
  BigNum y = c.mont.ToMont(x);
  std::uint64_t passed = Equal(y, c.oneMont) | EqualMask(y, c.minusOneMont);
  for (std::size_t j = 1; j < c.maxS; ++j) {
    // From j = s on, no square can make the candidate pass any more.
    if (Composite(~Below(j, c.s) & ~passed)) return true;
    y = c.mont.ModSquare(y);
    passed |= Below(j, c.s) & EqualMask(y, c.minusOneMont);
  }
  return Composite(~passed);
}

}  // namespace

platform::Result<> CandidateBudget::Take() {
  if (left_ == 0) {
    return platform::Fail("rsa: no prime pair found in " + std::to_string(total_) + " candidates");
  }
  --left_;
  return {};
}

Candidate Prepare(BigNum n, std::size_t bits, std::size_t maxS) {
  const std::size_t width = (bits + 7) / 8;
  limbs::Words d;
  limbs::FromBytes(n.ToBytes(width), d);
  limbs::Words baseRange = limbs::SubtractWord(d, 3);
  d[0] ^= 1;  // n is odd: n - 1
  const std::uint64_t s = CountTwos(d);
  ShiftRight(d, s);
  SecretBytes dBytes(width + 1);
  dBytes[0] = 1;
  for (std::size_t i = 0; i < width; ++i) {
    dBytes[width - i] = static_cast<std::uint8_t>(d[i / 8] >> (8 * (i % 8)));
  }
  Montgomery mont(n);
  SecretBytes oneMont = mont.ToMont(BigNum::FromWord(1)).ToBytes(width);
  BigNum minusOneMont = mont.ToMont(n - BigNum::FromWord(1));
  return {.n = std::move(n),
          .bits = bits,
          .d = limbs::BehindOne(dBytes),
          .s = s,
          .maxS = maxS,
          .mont = std::move(mont),
          .oneMont = std::move(oneMont),
          .minusOneMont = std::move(minusOneMont),
          .baseRange = std::move(baseRange)};
}

platform::Result<bool> Round(const Candidate& c, const RandomFill& random) {
  auto a = RandomBase(c, random);
  if (!a) return std::unexpected(a.error());
  return !IsWitness(RoundExp(*a, c), c);
}

platform::Result<bool> LaterRounds(const Candidate& c, int rounds, const RandomFill& random) {
  for (; rounds >= 2; rounds -= 2) {
    auto a = RandomBase(c, random);
    if (!a) return std::unexpected(a.error());
    auto b = RandomBase(c, random);
    if (!b) return std::unexpected(b.error());
    const auto [x, y] = RoundExp2(*a, c, *b, c);
    if (IsWitness(x, c) || IsWitness(y, c)) return false;
  }
  if (rounds == 1) return Round(c, random);
  return true;
}

platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random,
                                       CandidateBudget& budget) {
  // The digits behind a leading one, for BehindOne.
  SecretBytes digits((bits + 7) / 8 + 1);
  digits[0] = 1;
  const std::span<std::uint8_t> bytes = std::span(digits).subspan(1);
  limbs::Words words;
  const std::size_t spare = 8 * bytes.size() - bits;  // unused high bits of the first byte
  while (true) {
    if (auto taken = budget.Take(); !taken) return std::unexpected(taken.error());
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> spare);
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> spare);
    bytes[(spare + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((spare + 1) % 8));
    bytes.back() |= 1;
    limbs::FromBytes(bytes, words);
    if (sieve::TrialDivide(words) == sieve::Sieved::kPass) return limbs::BehindOne(digits);
  }
}

// By multiplication instead of rejection, so that the draws never depend on n: r is uniform
// below 2^m, m = 8 (bytes of n + 8), at least 64 bits more than n has, and a = 2 + r (n - 3) /
// 2^m, rounded down. Each a in [2, n - 2] comes from floor(2^m / (n - 3)) or one more values
// of r, so its chance is at most (1 + 2^-64) / (n - 3): a round lets a composite pass with at
// most 1 + 2^-64 times the chance it has with a uniform base (1/4 at worst), and the search's
// bound (SearchPrimePair) stays about 2^-143.7 with that factor in each of its seven rounds.
platform::Result<BigNum> RandomBase(const Candidate& c, const RandomFill& random) {
  SecretBytes digits((c.bits + 7) / 8 + 8);
  if (auto ok = random(digits); !ok) return std::unexpected(ok.error());
  limbs::Words r;
  limbs::FromBytes(digits, r);
  const limbs::Words scaled =
      limbs::ShiftRight(limbs::Multiply(r, c.baseRange), 8 * digits.size(), c.baseRange.size());
  return limbs::ToBigNum(limbs::AddWord(scaled, 2));
}

platform::Result<Lanes> FirstRounds(const std::array<std::size_t, 2>& bits,
                                    const RandomFill& random, CandidateBudget& budget) {
  Lanes lanes;
  std::array<BigNum, 2> bases;
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    auto drawn = DrawCandidate(bits[k], random, budget);
    if (!drawn) return std::unexpected(drawn.error());
    lanes[k] = Prepare(std::move(*drawn), bits[k], sieve::kMaxTwoAdicity);
    auto base = RandomBase(*lanes[k], random);
    if (!base) return std::unexpected(base.error());
    bases[k] = std::move(*base);
  }
  const auto [x0, x1] = RoundExp2(bases[0], *lanes[0], bases[1], *lanes[1]);
  if (IsWitness(x0, *lanes[0])) lanes[0].reset();
  if (IsWitness(x1, *lanes[1])) lanes[1].reset();
  return lanes;
}

// Each lane's candidate that survives its first round, almost surely a prime, runs its other
// rounds before the next two are drawn. Any composite passes a round with probability at most
// 1/4 for a uniform base; for random k-bit odd candidates the bound of Damgard, Landrock and
// Pomerance (1993),
//   p(k, t) < k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k)),
// gives p(1024, 7) < 2^-144.7 that a composite comes out as prime (6 rounds: 2^-133). The
// candidates here have both top bits set: half of the odd 1024-bit numbers, with 0.9998 times
// their share of primes, so at most twice the composites that pass for as many primes, about
// 2^-143.7. Bases that are uniform within a factor 1 + 2^-64 (RandomBase) change that by a
// factor (1 + 2^-64)^7, and trial division beforehand only removes composites.
platform::Result<PrimePair> SearchPrimePair(std::size_t firstBits, std::size_t secondBits,
                                            const RandomFill& random, CandidateBudget& budget) {
  std::optional<BigNum> first;
  std::optional<BigNum> second;
  while (!first || !second) {
    // While both primes are missing, lane 0 looks for the first and lane 1 for the second;
    // once one is found, both look for the other.
    const std::size_t bits0 = first ? secondBits : firstBits;
    const std::size_t bits1 = second ? firstBits : secondBits;
    auto lanes = FirstRounds({bits0, bits1}, random, budget);
    if (!lanes) return std::unexpected(lanes.error());
    // Survivors are taken lane 0 first, and a prime fills the first missing prime of its size:
    // with equal sizes the first prime found comes first. Every candidate is a fresh draw, and
    // whether a survivor is dropped because no prime of its size is missing any more never
    // depends on its value (only on the other lane's), so each prime is equally likely among
    // those of its size.
    for (std::optional<Candidate>& lane : *lanes) {
      if (!lane) continue;
      const std::size_t bits = lane->bits;
      std::optional<BigNum>* missing = !first && bits == firstBits     ? &first
                                       : !second && bits == secondBits ? &second
                                                                       : nullptr;
      if (missing == nullptr) continue;
      auto passed = LaterRounds(*lane, kMillerRabinRounds - 1, random);
      if (!passed) return std::unexpected(passed.error());
      if (*passed) *missing = std::move(lane->n);
    }
  }
  return PrimePair{.first = std::move(*first), .second = std::move(*second)};
}

std::uint64_t ModExpCount() { return modExpCount; }

}  // namespace signature
