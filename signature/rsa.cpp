#include "signature/rsa.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "signature/constant_time.h"
#include "signature/declassify.h"
#include "signature/prime_search.h"

namespace signature {

namespace {

// A uniform random number in [2, n-2], n > 4, by rejection: n is the public modulus, so the
// draws it rejects tell nothing that the key does not show. At least a quarter of the draws
// fall in the range (n = 5 is the worst case; for a key's modulus over half do), so a healthy
// source fails with probability below (3/4)^256 < 2^-106.
constexpr int kRandomMessageDraws = 256;

platform::Result<BigNum> RandomMessage(const BigNum& n, const RandomFill& random) {
  const std::size_t bits = n.BitLength();
  const BigNum two = BigNum::FromWord(2);
  const BigNum high = n - two;
  SecretBytes bytes((bits + 7) / 8);
  for (int draw = 0; draw < kRandomMessageDraws; ++draw) {
    if (auto ok = random(bytes); !ok) return std::unexpected(ok.error());
    Declassify(bytes);  // a test message, no secret
    BigNum a = BigNum::FromBytes(bytes);
    a.MaskBits(bits);
    if (a >= two && a <= high) return a;
  }
  return platform::Fail("rsa: no random number in range after " +
                        std::to_string(kRandomMessageDraws) + " draws");
}

// `n`, below 2^(8 width), declared public as a whole: a key's modulus is its public half.
BigNum Public(const BigNum& n, std::size_t width) {
  SecretBytes digits = n.ToBytes(width);
  Declassify(digits);
  return BigNum::FromBytes(digits);
}

}  // namespace

platform::Result<> CheckKeyPair(const PrivateKey& key, const RandomFill& random) {
  auto message = RandomMessage(key.pub.n, random);
  if (!message) return std::unexpected(message.error());
  // The signature of the message by the CRT, as a private-key operation computes it; its two
  // halves are independent, so they run as one pair.
  const auto [mp, mq] = ModExp2(*message % key.p, key.dp, key.p, *message % key.q, key.dq, key.q);
  const BigNum h = key.qinv * ((mp + key.p - mq % key.p) % key.p) % key.p;
  const BigNum signature = mq + h * key.q;
  // Whether the key works is public once known; until then nothing branches on the signature.
  // Wide enough for the signature, below p q, and for numbers below n, whatever the key holds.
  // (The primes' sizes are public, as is n.)
  const std::size_t width =
      (std::max(key.pub.n.BitLength(), Declassify(key.p.BitLength() + key.q.BitLength())) + 7) / 8;
  const std::uint64_t works = ct::Less(signature, key.pub.n, width) &
                              ct::Equal(ModExp(signature, key.pub.e, key.pub.n), *message, width);
  if (Declassify(works) == 0) {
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
  // One budget for every set of primes: a source that repeats itself ends here too.
  CandidateBudget budget(size - size / 2);
  while (true) {
    auto primes = SearchPrimePair(size / 2, size - size / 2, random, budget);
    if (!primes) return std::unexpected(primes.error());
    std::optional<BigNum> p = std::move(primes->first);
    std::optional<BigNum> q = std::move(primes->second);
    // Equal primes are public once known, since such a set is thrown away; the modulus is the
    // public key.
    if (Declassify(ct::Equal(*p, *q, (size + 7) / 8)) != 0) continue;
    BigNum n = Public(*p * *q, (size + 7) / 8);
    if (n.BitLength() != size) continue;
    const BigNum pMinusOne = *p - one;
    const BigNum qMinusOne = *q - one;
    std::optional<BigNum> d = ModInverse(e, pMinusOne * qMinusOne);
    if (!d) continue;  // kept for safety: the search already refuses primes 1 mod 65537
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

}  // namespace signature
