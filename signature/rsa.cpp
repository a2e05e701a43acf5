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

// Odd primes below this bound divide candidates before any exponentiation. Each one removes a
// share 1/p of the candidates that reach Miller-Rabin, for a few cycles per candidate.
constexpr std::uint32_t kTrialLimit = 16384;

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
static_assert(kPublicExponent > kTrialLimit, "65537 joins the divisors once, after the table");

// The divisors, in the order they are tried: the small primes, then 65537.
constexpr std::size_t kDivisorCount = kSmallPrimes.size() + 1;
constexpr std::uint64_t Divisor(std::size_t i) {
  return i < kSmallPrimes.size() ? kSmallPrimes[i] : kPublicExponent;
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
static_assert(kDivisibility[0].Divides(9) && !kDivisibility[0].Divides(10), "divisibility by 3");

// 2^(64k) mod each group's product, for k below a candidate's limb count, so that a residue is
// a sum of products instead of a chain of divisions. Built once per thread and limb count.
const std::vector<std::uint64_t>& LimbWeights(std::size_t limbs) {
  thread_local std::vector<std::uint64_t> weights;
  thread_local std::size_t weightLimbs = 0;
  if (weightLimbs != limbs) {
    weights.resize(kGroups.size() * limbs);
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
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
  return static_cast<std::uint64_t>(sum % product);
}

enum class Sieve { kComposite, kOneMod65537, kPass };

// Trial division of a number above every divisor. A candidate that passes, which is what the
// accepted prime does, always runs through every group, so its running time does not depend
// on its value.
Sieve TrialDivide(std::span<const std::uint64_t> limbs) {
  const std::vector<std::uint64_t>& weights = LimbWeights(limbs.size());
  Sieve verdict = Sieve::kPass;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    const Group& group = kGroups[g];
    const std::uint64_t r = Residue(limbs, &weights[g * limbs.size()], group.product);
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (kDivisibility[i].Divides(r)) return Sieve::kComposite;
    }
    // r > 0 here, so r - 1 is the number minus one modulo the product.
    const std::uint32_t last = group.first + group.count - 1;
    if (Divisor(last) == kPublicExponent && kDivisibility[last].Divides(r - 1)) {
      verdict = Sieve::kOneMod65537;
    }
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

// Miller-Rabin on an odd n > 4 with kMillerRabinRounds random bases. Any composite passes a
// round with probability at most 1/4. For the candidates RandomPrime tests, random k-bit odd
// numbers, the bound of Damgard, Landrock and Pomerance (1993),
//   p(k, t) < k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k)),
// gives p(1024, 7) < 2^-144 that a composite comes out as prime (6 rounds: 2^-133); trial
// division beforehand only removes composites.
platform::Result<bool> MillerRabin(const BigNum& n, const RandomFill& random) {
  const BigNum one = BigNum::FromWord(1);
  const BigNum two = BigNum::FromWord(2);
  const BigNum nMinusOne = n - one;
  std::size_t s = 0;
  while (!nMinusOne.IsBitSet(s)) ++s;
  const BigNum d = nMinusOne >> s;
  for (int round = 0; round < kMillerRabinRounds; ++round) {
    auto a = RandomBase(n, random);
    if (!a) return std::unexpected(a.error());
    BigNum x = CountedModExp(*a, d, n);
    if (x == one || x == nMinusOne) continue;
    bool witness = true;
    for (std::size_t i = 1; i < s && witness; ++i) {
      x = ModExp(x, two, n);
      if (x == nMinusOne) witness = false;
    }
    if (witness) return false;
  }
  return true;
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
  SecretBytes bytes((bits + 7) / 8);
  SecretWords limbs;
  const std::size_t spare = 8 * bytes.size() - bits;  // unused high bits of the first byte
  while (true) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    // Exactly `bits` bits, the top two set, odd.
    bytes[0] &= static_cast<std::uint8_t>(0xFF >> spare);
    bytes[0] |= static_cast<std::uint8_t>(0x80 >> spare);
    bytes[(spare + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((spare + 1) % 8));
    bytes.back() |= 1;
    ToLimbs(bytes, limbs);
    if (TrialDivide(limbs) != Sieve::kPass) continue;
    BigNum candidate = BigNum::FromBytes(bytes);
    auto prime = MillerRabin(candidate, random);
    if (!prime) return std::unexpected(prime.error());
    if (*prime) return candidate;
  }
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
    auto p = RandomPrime(size / 2, random);
    if (!p) return std::unexpected(p.error());
    auto q = RandomPrime(size - size / 2, random);
    if (!q) return std::unexpected(q.error());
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
