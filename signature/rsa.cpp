#include "signature/rsa.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace signature {

namespace {

// ---------------------------------------------------------------------------------------------
// Trial division on machine words

__extension__ using U128 = unsigned __int128;
using SecretWords = std::vector<std::uint64_t, WipingAllocator<std::uint64_t>>;

// The small primes that trial division can use: all odd ones below 2^16. How many of them are
// worth trying is the back end's kTrialDivisionLimit.
constexpr std::uint32_t kTrialLimit = 65536;

constexpr std::size_t CountOddPrimes(std::uint32_t limit) {
  std::size_t count = 0;
  for (std::uint32_t i = 3; i < limit; i += 2) {
    bool prime = true;
    for (std::uint32_t j = 3; j * j <= i && prime; j += 2) prime = i % j != 0;
    count += prime ? 1 : 0;
  }
  return count;
}

constexpr auto kSmallPrimes = [] {
  std::array<bool, kTrialLimit> composite{};
  std::array<std::uint32_t, CountOddPrimes(kTrialLimit)> primes{};
  std::size_t k = 0;
  for (std::uint32_t i = 3; i < kTrialLimit; i += 2) {
    if (composite[i]) continue;
    primes[k++] = i;
    for (std::uint64_t j = std::uint64_t{i} * i; j < kTrialLimit; j += 2 * i) composite[j] = true;
  }
  return primes;
}();
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes.back() >= 3671, "small prime table");
static_assert(kPublicExponent > kTrialLimit, "65537 joins the divisors once, before the table");

// The divisors, in the order they are tried: 65537 (whose other test, n mod 65537 = 1, must
// always run), then the small primes.
constexpr std::size_t kDivisorCount = kSmallPrimes.size() + 1;
constexpr std::uint64_t Divisor(std::size_t i) {
  return i == 0 ? kPublicExponent : kSmallPrimes[i - 1];
}

// Products of consecutive divisors stay below 2^58, so that the sum of up to 64 products of a
// 64-bit limb with a residue fits in 128 bits (see Residue).
constexpr std::uint64_t kGroupBound = std::uint64_t{1} << 58;
constexpr std::size_t kFoldLimbs = 64;

struct Group {
  std::uint64_t product;
  std::uint32_t first;
  std::uint32_t count;
};

template <class Visit>
constexpr void ForEachGroup(Visit visit) {
  std::size_t first = 0;
  while (first < kDivisorCount) {
    std::uint64_t product = 1;
    std::size_t end = first;
    while (end < kDivisorCount && product <= (kGroupBound - 1) / Divisor(end)) {
      product *= Divisor(end++);
    }
    visit(
        Group{product, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)});
    first = end;
  }
}

constexpr std::size_t CountGroups() {
  std::size_t count = 0;
  ForEachGroup([&](Group) { ++count; });
  return count;
}

constexpr auto kGroups = [] {
  std::array<Group, CountGroups()> groups{};
  std::size_t k = 0;
  ForEachGroup([&](Group g) { groups[k++] = g; });
  return groups;
}();

// Division-free divisibility by an odd d: x is a multiple of d exactly when x * d^-1 (mod 2^64)
// is at most (2^64 - 1) / d.
struct DivisibilityTest {
  std::uint64_t inverse;
  std::uint64_t limit;
  constexpr bool Divides(std::uint64_t x) const { return x * inverse <= limit; }
};

constexpr auto kDivisibility = [] {
  std::array<DivisibilityTest, kDivisorCount> tests{};
  for (std::size_t i = 0; i < kDivisorCount; ++i) {
    const std::uint64_t d = Divisor(i);
    std::uint64_t inverse = d;  // right in the low 3 bits; each step doubles that
    for (int step = 0; step < 5; ++step) inverse *= 2 - d * inverse;
    tests[i] = {inverse, std::numeric_limits<std::uint64_t>::max() / d};
  }
  return tests;
}();
static_assert(kDivisibility[1].Divides(9) && !kDivisibility[1].Divides(10), "divisibility by 3");

// How many groups hold the divisors below kTrialDivisionLimit, 65537's included.
std::size_t GroupsUsed() {
  static const std::size_t used = [] {
    std::size_t n = 1;
    while (n < kGroups.size() && Divisor(kGroups[n].first) < kTrialDivisionLimit) ++n;
    return n;
  }();
  return used;
}

// 2^(64k) mod each group's product, for k below a candidate's limb count, so that a residue is
// a sum of products instead of a chain of divisions. Built once per thread and limb count.
const std::vector<std::uint64_t>& LimbWeights(std::size_t limbs) {
  thread_local std::vector<std::uint64_t> weights;
  thread_local std::size_t weightLimbs = 0;
  if (weightLimbs != limbs) {
    weights.resize(GroupsUsed() * limbs);
    for (std::size_t g = 0; g < GroupsUsed(); ++g) {
      std::uint64_t w = 1 % kGroups[g].product;
      for (std::size_t k = 0; k < limbs; ++k) {
        weights[g * limbs + k] = w;
        w = static_cast<std::uint64_t>((U128{w} << 64) % kGroups[g].product);
      }
    }
    weightLimbs = limbs;
  }
  return weights;
}

// The number with little-endian 64-bit `limbs` modulo group g's product.
std::uint64_t Residue(std::span<const std::uint64_t> limbs, const std::uint64_t* weights,
                      std::uint64_t product) {
  U128 sum = 0;
  for (std::size_t k = 0; k < limbs.size(); ++k) {
    sum += U128{limbs[k]} * weights[k];
    if (k % kFoldLimbs == kFoldLimbs - 1) sum %= product;
  }
  // The high half reduced first keeps the division below to one machine instruction.
  const auto high = static_cast<std::uint64_t>(sum >> 64) % product;
  return static_cast<std::uint64_t>(((U128{high} << 64) | static_cast<std::uint64_t>(sum)) %
                                    product);
}

enum class Sieve { kComposite, kOneMod65537, kPass };

// Trial division of a number above every divisor. A candidate that passes, which is what the
// accepted prime does, always runs through every group, so its running time does not depend
// on its value.
Sieve TrialDivide(std::span<const std::uint64_t> limbs) {
  const std::vector<std::uint64_t>& weights = LimbWeights(limbs.size());
  Sieve verdict = Sieve::kPass;
  for (std::size_t g = 0; g < GroupsUsed(); ++g) {
    const Group& group = kGroups[g];
    const std::uint64_t r = Residue(limbs, &weights[g * limbs.size()], group.product);
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (kDivisibility[i].Divides(r)) return Sieve::kComposite;
    }
    // r > 0 here, so r - 1 is the number minus one modulo the product.
    if (g == 0 && kDivisibility[0].Divides(r - 1)) verdict = Sieve::kOneMod65537;
  }
  return verdict;
}

void ToLimbs(std::span<const std::uint8_t> bigEndian, SecretWords& limbs) {
  limbs.assign((bigEndian.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bigEndian.size(); ++i) {
    const std::size_t bit = 8 * (bigEndian.size() - 1 - i);
    limbs[bit / 64] |= std::uint64_t{bigEndian[i]} << (bit % 64);
  }
}

// ---------------------------------------------------------------------------------------------
// Miller-Rabin

thread_local std::uint64_t modExpCount = 0;

BigNum CountedModExp(const BigNum& base, const BigNum& exp, const BigNum& m) {
  ++modExpCount;
  return ModExp(base, exp, m);
}

// A uniform random number in [2, n-2] for n > 4, by rejection.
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

// A candidate under Miller-Rabin: n - 1 = d 2^s with d odd.
struct Candidate {
  BigNum n;
  BigNum nMinusOne;
  BigNum d;
  std::size_t s = 0;
  int rounds = 0;  // passed so far
};

Candidate Prepare(BigNum n) {
  BigNum nMinusOne = n - BigNum::FromWord(1);
  std::size_t s = 0;
  while (!nMinusOne.IsBitSet(s)) ++s;
  BigNum d = nMinusOne >> s;
  return {.n = std::move(n), .nMinusOne = std::move(nMinusOne), .d = std::move(d), .s = s};
}

// Whether x = a^d mod n for a base a proves the candidate composite.
bool IsWitness(BigNum x, const Candidate& c) {
  if (x == BigNum::FromWord(1) || x == c.nMinusOne) return false;
  const BigNum two = BigNum::FromWord(2);
  for (std::size_t i = 1; i < c.s; ++i) {
    x = ModExp(x, two, c.n);
    if (x == c.nMinusOne) return false;
  }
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
  for (int round = 0; round < kMillerRabinRounds; ++round) {
    auto a = RandomBase(c.n, random);
    if (!a) return std::unexpected(a.error());
    if (IsWitness(CountedModExp(*a, c.d, c.n), c)) return false;
  }
  return true;
}

// Draws candidates of exactly `bits` bits, the top two set, odd, until one passes trial
// division.
platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random) {
  SecretBytes bytes((bits + 7) / 8);
  SecretWords limbs;
  const std::size_t spare = 8 * bytes.size() - bits;  // unused high bits of the first byte
  while (true) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> spare);
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> spare);
    bytes[(spare + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((spare + 1) % 8));
    bytes.back() |= 1;
    ToLimbs(bytes, limbs);
    if (TrialDivide(limbs) == Sieve::kPass) return BigNum::FromBytes(bytes);
  }
}

// One random suitable prime for each size in `sizes`. Two candidates are tested side by side,
// a round of each at a time, so that their exponentiations run together (ModExp2). A prime
// found fills the first empty slot of its size: with equal sizes the first prime found comes
// first. Every candidate is a fresh draw, and whether one is dropped because a slot filled
// never depends on its value, so each prime is equally likely among those of its size.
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

  std::array<std::optional<Candidate>, 2> lanes;
  std::size_t left = sizes.size();
  while (left > 0) {
    std::array<BigNum, 2> bases;
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      if (!lanes[k]) {
        auto drawn = DrawCandidate(wantedSize(k), random);
        if (!drawn) return std::unexpected(drawn.error());
        lanes[k] = Prepare(std::move(*drawn));
      }
      auto base = RandomBase(lanes[k]->n, random);
      if (!base) return std::unexpected(base.error());
      bases[k] = std::move(*base);
    }
    modExpCount += 2;
    auto [x0, x1] = ModExp2(bases[0], lanes[0]->d, lanes[0]->n, bases[1], lanes[1]->d, lanes[1]->n);
    std::array<BigNum, 2> xs{std::move(x0), std::move(x1)};
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      if (IsWitness(std::move(xs[k]), *lanes[k])) {
        lanes[k].reset();
      } else if (++lanes[k]->rounds == kMillerRabinRounds) {
        BigNum prime = std::move(lanes[k]->n);
        lanes[k].reset();
        if (auto slot = emptySlot(prime.BitLength())) {
          found[*slot] = std::move(prime);
          --left;
        }
      }
    }
    for (auto& lane : lanes) {
      if (lane && !emptySlot(lane->n.BitLength())) lane.reset();
    }
  }
  std::vector<BigNum> primes;
  for (auto& prime : found) primes.push_back(std::move(*prime));
  return primes;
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
    for (std::uint64_t p : kSmallPrimes) {
      if (p * p > v) return prime;
      if (v % p == 0) return Verdict::kComposite;
    }
    auto passed = MillerRabin(n, random);
    if (!passed) return std::unexpected(passed.error());
    return *passed ? prime : Verdict::kComposite;
  }
  if (!n.IsOdd()) return Verdict::kComposite;
  SecretWords limbs;
  ToLimbs(n.ToBytes(), limbs);
  const Sieve sieve = TrialDivide(limbs);
  if (sieve == Sieve::kComposite) return Verdict::kComposite;
  auto passed = MillerRabin(n, random);
  if (!passed) return std::unexpected(passed.error());
  if (!*passed) return Verdict::kComposite;
  return sieve == Sieve::kOneMod65537 ? Verdict::kPrimeOneMod65537 : Verdict::kPrime;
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
  const std::array sizes{bits};
  auto primes = SearchPrimes(sizes, random);
  if (!primes) return std::unexpected(primes.error());
  return std::move(primes->front());
}

platform::Result<> CheckKeyPair(const PrivateKey& key, const RandomFill& random) {
  auto message = RandomBase(key.pub.n, random);
  if (!message) return std::unexpected(message.error());
  // The signature of the message by the CRT, as a private-key operation computes it.
  const BigNum mp = CountedModExp(*message % key.p, key.dp, key.p);
  const BigNum mq = CountedModExp(*message % key.q, key.dq, key.q);
  const BigNum h = key.qinv * ((mp + key.p - mq % key.p) % key.p) % key.p;
  const BigNum signature = mq + h * key.q;
  if (signature >= key.pub.n || ModExp(signature, key.pub.e, key.pub.n) != *message) {
    return platform::Fail("rsa: the new key failed its consistency check");
  }
  return {};
}

platform::Result<PrivateKey> GenerateRSAKey(int bits, const RandomFill& random) {
  if (bits < kMinKeyBits) {
    return platform::Fail("rsa: " + std::to_string(bits) + "-bit keys are too small (minimum " +
                          std::to_string(kMinKeyBits) + ")");
  }
  const auto size = static_cast<std::size_t>(bits);
  const BigNum one = BigNum::FromWord(1);
  const BigNum e = BigNum::FromWord(kPublicExponent);
  while (true) {
    const std::array sizes{size / 2, size - size / 2};
    auto primes = SearchPrimes(sizes, random);
    if (!primes) return std::unexpected(primes.error());
    std::optional<BigNum> p = std::move((*primes)[0]);
    std::optional<BigNum> q = std::move((*primes)[1]);
    if (*p == *q) continue;
    BigNum n = *p * *q;
    if (n.BitLength() != size) continue;
    const BigNum pMinusOne = *p - one;
    const BigNum qMinusOne = *q - one;
    std::optional<BigNum> d = ModInverse(e, pMinusOne * qMinusOne);
    if (!d) continue;  // kept for safety: RandomPrime already refuses primes 1 mod 65537
    std::optional<BigNum> qinv = ModInverse(*q, *p);
    if (!qinv) continue;  // unreachable for distinct primes; kept so no bad key can leave
    PrivateKey key{.pub = {.n = std::move(n), .e = e.Clone()},
                   .d = std::move(*d),
                   .p = std::move(*p),
                   .q = std::move(*q),
                   .dp = BigNum(),
                   .dq = BigNum(),
                   .qinv = std::move(*qinv)};
    key.dp = key.d % pMinusOne;
    key.dq = key.d % qMinusOne;
    if (auto checked = CheckKeyPair(key, random); !checked) return std::unexpected(checked.error());
    return key;
  }
}

std::uint64_t ModExpCount() { return modExpCount; }

}  // namespace signature
