#include "signature/rsa.h"

#include <string>
#include <utility>

#include "signature/constant_time.h"
#include "signature/declassify.h"
#include "signature/limbs.h"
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

// `n`, declared public as a whole: a key's modulus is its public half.
BigNum Public(limbs::View n) {
  SecretBytes digits = limbs::ToBigNum(n).ToBytes(8 * n.size());
  Declassify(digits);
  return BigNum::FromBytes(digits);
}

// Whether n fits in `count` words. The key file shows the length of each of the key's numbers,
// and a sound key's fit in its primes' words.
bool Fits(const BigNum& n, std::size_t count) { return Declassify(n.BitLength() <= 64 * count); }

}  // namespace

platform::Result<> CheckKeyPair(const PrivateKey& key, const RandomFill& random) {
  auto message = RandomMessage(key.pub.n, random);
  if (!message) return std::unexpected(message.error());
  const auto failed = [] {
    return platform::Fail("rsa: the new key failed its consistency check");
  };
  // The primes' sizes are public, as is n: they fix the words that the arithmetic runs on.
  const std::size_t pWords = limbs::WordsFor(Declassify(key.p.BitLength()));
  const std::size_t qWords = limbs::WordsFor(Declassify(key.q.BitLength()));
  const std::size_t nWords = limbs::WordsFor(key.pub.n.BitLength());
  if (pWords == 0 || qWords == 0 || !Fits(key.qinv, pWords)) return failed();
  const limbs::Words p = limbs::Of(key.p, pWords);
  const limbs::Words q = limbs::Of(key.q, qWords);
  const limbs::OddModulus byP(p);
  const limbs::OddModulus byQ(q);
  const limbs::Words m = limbs::Of(*message, nWords);
  // The signature of the message by the CRT, as a private-key operation computes it; its two
  // halves are independent, so they run as one pair.
  const auto [mp, mq] = ModExp2(limbs::ToBigNum(byP.Reduce(m)), key.dp, Montgomery(key.p),
                                limbs::ToBigNum(byQ.Reduce(m)), key.dq, Montgomery(key.q));
  const limbs::Words mqWords = limbs::Of(mq, qWords);
  const limbs::Words h =
      byP.Multiply(byP.Reduce(limbs::Of(key.qinv, pWords)),
                   limbs::ModSubtract(limbs::Of(mp, pWords), byP.Reduce(mqWords), p));
  limbs::Words signature = limbs::Add(mqWords, limbs::Multiply(h, q));
  // Whether the key works is public once known; until then nothing branches on the signature,
  // which goes into the public operation as zero unless it is below n.
  const std::uint64_t below = limbs::Less(signature, limbs::Of(key.pub.n, signature.size()));
  for (std::uint64_t& word : signature) word &= below;
  const BigNum undone = ModExp(limbs::ToBigNum(signature), key.pub.e, key.pub.n);
  if (Declassify(below & limbs::Equal(limbs::Of(undone, nWords), m)) == 0) return failed();
  return {};
}

platform::Result<PrivateKey> GenerateRSAKey(int bits, const RandomFill& random) {
  if (bits < kMinKeyBits) {
    return platform::Fail("rsa: " + std::to_string(bits) + "-bit keys are too small (minimum " +
                          std::to_string(kMinKeyBits) + ")");
  }
  const auto size = static_cast<std::size_t>(bits);
  const std::size_t pWords = limbs::WordsFor(size / 2);
  const std::size_t qWords = limbs::WordsFor(size - size / 2);
  const BigNum e = BigNum::FromWord(kPublicExponent);
  // One budget for every set of primes: a source that repeats itself ends here too.
  CandidateBudget budget(size - size / 2);
  while (true) {
    auto primes = SearchPrimePair(size / 2, size - size / 2, random, budget);
    if (!primes) return std::unexpected(primes.error());
    // Equal primes are public once known, since such a set is thrown away; the modulus is the
    // public key.
    if (Declassify(ct::Equal(primes->first, primes->second, (size + 7) / 8)) != 0) continue;
    const limbs::Words p = limbs::Of(primes->first, pWords);
    const limbs::Words q = limbs::Of(primes->second, qWords);
    BigNum n = Public(limbs::Multiply(p, q));
    if (n.BitLength() != size) continue;
    const limbs::Words pMinusOne = limbs::SubtractWord(p, 1);
    const limbs::Words qMinusOne = limbs::SubtractWord(q, 1);
    limbs::Inverse d = limbs::InverseOfPublicExponent(limbs::Multiply(pMinusOne, qMinusOne));
    if (Declassify(d.exists) == 0) continue;  // the search already refuses primes 1 mod 65537
    limbs::Inverse qinv = limbs::InverseModOdd(limbs::OddModulus(p).Reduce(q), p);
    if (Declassify(qinv.exists) == 0) continue;  // unreachable for distinct primes
    // d mod (p - 1) is the inverse of e modulo p - 1, which divides (p - 1)(q - 1); so for q.
    PrivateKey key{.pub = {.n = std::move(n), .e = e.Clone()},
                   .d = limbs::ToBigNum(d.value),
                   .p = std::move(primes->first),
                   .q = std::move(primes->second),
                   .dp = limbs::ToBigNum(limbs::InverseOfPublicExponent(pMinusOne).value),
                   .dq = limbs::ToBigNum(limbs::InverseOfPublicExponent(qMinusOne).value),
                   .qinv = limbs::ToBigNum(qinv.value)};
    if (auto checked = CheckKeyPair(key, random); !checked) return std::unexpected(checked.error());
    return key;
  }
}

}  // namespace signature
