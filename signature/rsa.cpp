#include "signature/rsa.h"

#include <array>
#include <string>

namespace signature {

namespace {

// The odd primes below 3700, for trial division before any exponentiation.
constexpr std::size_t kSieveLimit = 3700;

constexpr auto kSmallPrimes = [] {
  std::array<bool, kSieveLimit> composite{};
  std::size_t count = 0;
  for (std::size_t i = 3; i < kSieveLimit; i += 2) {
    if (composite[i]) continue;
    ++count;
    for (std::size_t j = i * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
  }
  std::array<std::uint16_t, 515> primes{};
  std::size_t k = 0;
  for (std::size_t i = 3; i < kSieveLimit && k < primes.size(); i += 2) {
    if (!composite[i]) primes[k++] = static_cast<std::uint16_t>(i);
  }
  return count == primes.size() ? primes : decltype(primes){};
}();
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes.back() == 3697, "small prime table");

// Miller-Rabin rounds with random bases. A composite passes one round with probability at most
// 1/4, whatever it is, so 50 rounds leave at most 2^-100.
constexpr int kMillerRabinRounds = 50;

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

}  // namespace

platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random) {
  if (n.BitLength() <= 12) {
    const std::uint64_t v = n.ModWord(1u << 13);
    if (v < 2) return false;
    if (v % 2 == 0) return v == 2;
    for (std::uint16_t p : kSmallPrimes) {
      if (v == p) return true;
      if (v % p == 0) return false;
    }
    return true;
  }
  if (!n.IsOdd()) return false;
  for (std::uint16_t p : kSmallPrimes) {
    if (n.ModWord(p) == 0) return false;
  }

  const BigNum one = BigNum::FromWord(1);
  const BigNum two = BigNum::FromWord(2);
  const BigNum nMinusOne = n - one;
  std::size_t s = 0;
  while (!nMinusOne.IsBitSet(s)) ++s;
  const BigNum d = nMinusOne >> s;
  for (int round = 0; round < kMillerRabinRounds; ++round) {
    auto a = RandomBase(n, random);
    if (!a) return std::unexpected(a.error());
    BigNum x = ModExp(*a, d, n);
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

platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random) {
  SecretBytes bytes((bits + 7) / 8);
  while (true) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    BigNum candidate = BigNum::FromBytes(bytes);
    candidate.MaskBits(bits);
    candidate.SetBit(bits - 1);
    candidate.SetBit(bits - 2);
    candidate.SetBit(0);
    auto prime = IsProbablePrime(candidate, random);
    if (!prime) return std::unexpected(prime.error());
    if (*prime) return candidate;
  }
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
    if (!d) continue;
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
    return key;
  }
}

}  // namespace signature
