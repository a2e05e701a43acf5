// The search for a key's two primes: fresh candidates past trial division, Miller-Rabin rounds
// two exponentiations at a time, and the budget that ends the search for a stuck source.

#include "signature/prime_search.h"

#include <string>
#include <utility>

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

// Whether x = a^d mod n for a base a proves the candidate composite.
bool IsWitness(const BigNum& x, const Candidate& c) {
  if (x == BigNum::FromWord(1) || x == c.nMinusOne) return false;
  BigNum square = c.mont.ToMont(x);
  for (std::size_t i = 1; i < c.s; ++i) {
    square = c.mont.ModSquare(square);
    if (square == c.minusOneMont) return false;
  }
  return true;
}

}  // namespace

platform::Result<> CandidateBudget::Take() {
  if (left_ == 0) {
    return platform::Fail("rsa: no prime pair found in " + std::to_string(total_) + " candidates");
  }
  --left_;
  return {};
}

Candidate Prepare(BigNum n) {
  BigNum nMinusOne = n - BigNum::FromWord(1);
  std::size_t s = 0;
  while (!nMinusOne.IsBitSet(s)) ++s;
  BigNum d = nMinusOne >> s;
  Montgomery mont(n);
  BigNum minusOneMont = mont.ToMont(nMinusOne);
  return {.n = std::move(n),
          .nMinusOne = std::move(nMinusOne),
          .d = std::move(d),
          .s = s,
          .mont = std::move(mont),
          .minusOneMont = std::move(minusOneMont)};
}

platform::Result<bool> Round(const Candidate& c, const RandomFill& random) {
  auto a = RandomBase(c.n, random);
  if (!a) return std::unexpected(a.error());
  return !IsWitness(RoundExp(*a, c), c);
}

platform::Result<bool> LaterRounds(const Candidate& c, int rounds, const RandomFill& random) {
  for (; rounds >= 2; rounds -= 2) {
    auto a = RandomBase(c.n, random);
    if (!a) return std::unexpected(a.error());
    auto b = RandomBase(c.n, random);
    if (!b) return std::unexpected(b.error());
    const auto [x, y] = RoundExp2(*a, c, *b, c);
    if (IsWitness(x, c) || IsWitness(y, c)) return false;
  }
  if (rounds == 1) return Round(c, random);
  return true;
}

platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random,
                                       CandidateBudget& budget) {
  SecretBytes bytes((bits + 7) / 8);
  sieve::SecretWords limbs;
  const std::size_t spare = 8 * bytes.size() - bits;  // unused high bits of the first byte
  while (true) {
    if (auto taken = budget.Take(); !taken) return std::unexpected(taken.error());
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> spare);
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> spare);
    bytes[(spare + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((spare + 1) % 8));
    bytes.back() |= 1;
    sieve::ToLimbs(bytes, limbs);
    if (sieve::TrialDivide(limbs) == sieve::Verdict::kPass) return BigNum::FromBytes(bytes);
  }
}

// By rejection.
platform::Result<BigNum> RandomBase(const BigNum& n, const RandomFill& random) {
  const std::size_t bits = n.BitLength();
  const BigNum two = BigNum::FromWord(2);
  const BigNum high = n - two;
  SecretBytes bytes((bits + 7) / 8);
  for (int draw = 0; draw < kRandomBaseDraws; ++draw) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    BigNum a = BigNum::FromBytes(bytes);
    a.MaskBits(bits);
    if (a >= two && a <= high) return a;
  }
  return platform::Fail("rsa: no random number in range after " + std::to_string(kRandomBaseDraws) +
                        " draws");
}

platform::Result<Lanes> FirstRounds(const std::array<std::size_t, 2>& bits,
                                    const RandomFill& random, CandidateBudget& budget) {
  Lanes lanes;
  std::array<BigNum, 2> bases;
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    auto drawn = DrawCandidate(bits[k], random, budget);
    if (!drawn) return std::unexpected(drawn.error());
    lanes[k] = Prepare(std::move(*drawn));
    auto base = RandomBase(lanes[k]->n, random);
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
// 1/4; for random k-bit odd candidates the bound of Damgard, Landrock and Pomerance (1993),
//   p(k, t) < k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k)),
// gives p(1024, 7) < 2^-144 that a composite comes out as prime (6 rounds: 2^-133); trial
// division beforehand only removes composites.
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
      const std::size_t bits = lane->n.BitLength();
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
