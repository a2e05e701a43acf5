#include "signature/prime_search.h"

#include <array>
#include <optional>
#include <utility>

#include "signature/sieve.h"

namespace signature {

namespace {

thread_local std::uint64_t modExpCount = 0;

// A candidate under Miller-Rabin: n - 1 = d 2^s with d odd, and what the squarings compare with
// in Montgomery form.
struct Candidate {
  BigNum n;
  BigNum nMinusOne;
  BigNum d;
  std::size_t s = 0;
  Montgomery mont;
  BigNum minusOneMont;
};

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

// One round with a fresh random base: true when the candidate passes it.
platform::Result<bool> Round(const Candidate& c, const RandomFill& random) {
  auto a = RandomBase(c.n, random);
  if (!a) return std::unexpected(a.error());
  ++modExpCount;
  return !IsWitness(ModExp(*a, c.d, c.mont), c);
}

// The remaining `rounds` rounds of a candidate, two at a time: two bases of one candidate are
// as good a pair for ModExp2 as two candidates.
platform::Result<bool> LaterRounds(const Candidate& c, int rounds, const RandomFill& random) {
  for (; rounds >= 2; rounds -= 2) {
    auto a = RandomBase(c.n, random);
    if (!a) return std::unexpected(a.error());
    auto b = RandomBase(c.n, random);
    if (!b) return std::unexpected(b.error());
    modExpCount += 2;
    const auto [x, y] = ModExp2(*a, c.d, c.mont, *b, c.d, c.mont);
    if (IsWitness(x, c) || IsWitness(y, c)) return false;
  }
  if (rounds == 1) return Round(c, random);
  return true;
}

// Miller-Rabin on an odd n > 4 with kMillerRabinRounds random bases. Any composite passes a
// round with probability at most 1/4. For the candidates RandomPrime tests, random k-bit odd
// numbers, the bound of Damgard, Landrock and Pomerance (1993),
//   p(k, t) < k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k)),
// gives p(1024, 7) < 2^-144 that a composite comes out as prime (6 rounds: 2^-133); trial
// division beforehand only removes composites.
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

platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random) {
  SecretBytes bytes((bits + 7) / 8);
  sieve::SecretWords limbs;
  const std::size_t spare = 8 * bytes.size() - bits;  // unused high bits of the first byte
  while (true) {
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
  while (true) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    BigNum a = BigNum::FromBytes(bytes);
    a.MaskBits(bits);
    if (a >= two && a <= high) return a;
  }
}

// Two fresh candidates at a time take their first round together (ModExp2), since most fail
// there. A survivor, almost surely prime, then runs its remaining rounds in pairs of its own
// before the next two are drawn. Survivors are taken lane 0 first, and a prime found fills the
// first empty slot of its size: with equal sizes the first prime found comes first. Every
// candidate is a fresh draw, and whether one is dropped because a slot filled never depends on
// its value (only on the other lane's), so each prime is equally likely among those of its size.
platform::Result<std::vector<BigNum>> SearchPrimes(std::span<const std::size_t> sizes,
                                                   const RandomFill& random) {
  std::vector<std::optional<BigNum>> found(sizes.size());
  auto emptySlot = [&](std::size_t bits) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (!found[i] && sizes[i] == bits) return i;
    }
    return std::nullopt;
  };
  // Lane k searches for the k-th empty slot, wrapping round.
  auto wantedSize = [&](std::size_t lane) {
    std::vector<std::size_t> empty;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (!found[i]) empty.push_back(sizes[i]);
    }
    return empty[lane % empty.size()];
  };

  std::size_t left = sizes.size();
  while (left > 0) {
    std::array<std::optional<Candidate>, 2> lanes;
    std::array<BigNum, 2> bases;
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      auto drawn = DrawCandidate(wantedSize(k), random);
      if (!drawn) return std::unexpected(drawn.error());
      lanes[k] = Prepare(std::move(*drawn));
      auto base = RandomBase(lanes[k]->n, random);
      if (!base) return std::unexpected(base.error());
      bases[k] = std::move(*base);
    }
    modExpCount += 2;
    const auto [x0, x1] =
        ModExp2(bases[0], lanes[0]->d, lanes[0]->mont, bases[1], lanes[1]->d, lanes[1]->mont);
    const std::array<bool, 2> survived{!IsWitness(x0, *lanes[0]), !IsWitness(x1, *lanes[1])};
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      if (!survived[k] || !emptySlot(lanes[k]->n.BitLength())) continue;
      auto passed = LaterRounds(*lanes[k], kMillerRabinRounds - 1, random);
      if (!passed) return std::unexpected(passed.error());
      if (!*passed) continue;
      found[*emptySlot(lanes[k]->n.BitLength())] = std::move(lanes[k]->n);
      --left;
    }
  }
  std::vector<BigNum> primes;
  for (auto& prime : found) primes.push_back(std::move(*prime));
  return primes;
}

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
  const std::array sizes{bits};
  auto primes = SearchPrimes(sizes, random);
  if (!primes) return std::unexpected(primes.error());
  return std::move(primes->front());
}

std::uint64_t ModExpCount() { return modExpCount; }

void CountModExps(std::uint64_t count) { modExpCount += count; }

}  // namespace signature
