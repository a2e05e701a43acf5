// Writes known_answers.inc: arithmetic, primality and key-check cases with their
// answers computed by OpenSSL, for the builds that have no OpenSSL to ask (the Windows cross
// build). Every input comes from a fixed seed, so the same program writes the same file; the
// known_answers_current test checks that the checked-in file is this program's output.
//
//   known_answers_gen > tests/known_answers/known_answers.inc

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/openssl_bignum.h"

namespace {

using signature::testing::Bn;
using signature::testing::HexOf;
using signature::testing::PowerOfTwoPlus;

BN_CTX* Ctx() {
  static BN_CTX* ctx = BN_CTX_new();
  return ctx;
}

std::mt19937_64 engine(20261220);

Bn New() { return Bn(BN_new()); }

Bn Copy(const BIGNUM* a) { return Bn(BN_dup(a)); }

// A random number of exactly `bits` bits, odd if asked.
Bn Random(int bits, bool odd) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>((bits + 7) / 8));
  for (auto& b : bytes) b = static_cast<unsigned char>(engine());
  Bn r(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  BN_mask_bits(r.get(), bits);
  BN_set_bit(r.get(), bits - 1);
  if (odd) BN_set_bit(r.get(), 0);
  return r;
}

// A random number below m.
Bn Below(const BIGNUM* m) {
  Bn r = Random(BN_num_bits(m), false);
  BN_nnmod(r.get(), r.get(), m, Ctx());
  return r;
}

Bn Word(std::uint64_t w) {
  Bn bn = New();
  BN_set_word(bn.get(), w);
  return bn;
}

Bn Dec(const char* text) {
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, text);
  return Bn(bn);
}

Bn Hex(const char* text) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, text);
  return Bn(bn);
}

Bn Mul(const BIGNUM* a, const BIGNUM* b) {
  Bn r = New();
  BN_mul(r.get(), a, b, Ctx());
  return r;
}

Bn Add(const BIGNUM* a, std::uint64_t w) {
  Bn r = Copy(a);
  BN_add_word(r.get(), w);
  return r;
}

Bn Sub(const BIGNUM* a, std::uint64_t w) {
  Bn r = Copy(a);
  BN_sub_word(r.get(), w);
  return r;
}

Bn Exp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m) {
  Bn r = New();
  BN_mod_exp(r.get(), base, exp, m, Ctx());
  return r;
}

// The hex digits as a C string literal, split into lines of at most 90 digits.
std::string Literal(const BIGNUM* bn) {
  const std::string hex = HexOf(bn);
  std::string out;
  for (std::size_t at = 0; at < hex.size(); at += 90) {
    if (at > 0) out += "\n     ";
    out += "\"" + hex.substr(at, 90) + "\"";
  }
  return out;
}

void Row(const std::string& name, const std::vector<const BIGNUM*>& numbers,
         const std::string& tail = "") {
  std::printf("    {\"%s\",\n", name.c_str());
  for (const BIGNUM* n : numbers) std::printf("     %s,\n", Literal(n).c_str());
  if (!tail.empty()) std::printf("     %s,\n", tail.c_str());
  std::printf("    },\n");
}

bool IsPrime(const BIGNUM* n) { return BN_check_prime(n, Ctx(), nullptr) == 1; }

// The first prime from a random odd number of `bits` bits with its top two bits set upward.
Bn NextPrime(int bits) {
  Bn n = Random(bits, true);
  BN_set_bit(n.get(), bits - 2);
  while (!IsPrime(n.get())) BN_add_word(n.get(), 2);
  return n;
}

void ModExpTable() {
  std::printf("// base^exp mod m = result\nconst ModExpCase kModExpCases[] = {\n");
  for (int bits : {64, 65, 127, 128, 192, 255, 256, 511, 512, 777, 1023, 1024}) {
    const std::string size = std::to_string(bits) + " bits";
    std::vector<std::pair<std::string, Bn>> moduli;
    moduli.emplace_back("random odd m", Random(bits, true));
    moduli.emplace_back("m = 2^n - 1", PowerOfTwoPlus(bits, -1));
    moduli.emplace_back("m = 2^(n-1) + 1", PowerOfTwoPlus(bits - 1, 1));
    for (const auto& [what, m] : moduli) {
      const Bn mMinusOne = Sub(m.get(), 1);
      struct Case {
        std::string name;
        Bn base, exp;
      };
      std::vector<Case> cases;
      cases.push_back({"random", Below(m.get()), Random(bits, false)});
      cases.push_back({"base 0", Word(0), Random(bits, false)});
      cases.push_back({"base 1", Word(1), Random(bits, false)});
      cases.push_back({"base m-1, odd exponent", Copy(mMinusOne.get()), Word(12345)});
      cases.push_back({"base m-1, even exponent", Copy(mMinusOne.get()), Word(65536)});
      cases.push_back({"exponent 0", Below(m.get()), Word(0)});
      cases.push_back({"exponent 1", Below(m.get()), Word(1)});
      cases.push_back({"exponent m-1", Below(m.get()), Copy(mMinusOne.get())});
      cases.push_back({"exponent of 2n bits", Below(m.get()), Random(2 * bits, false)});
      for (const auto& [name, base, exp] : cases) {
        const Bn result = Exp(base.get(), exp.get(), m.get());
        Row(size + ", " + what + ", " + name, {base.get(), exp.get(), m.get(), result.get()});
      }
    }
  }
  std::printf("};\n\n");
}

void ModInverseTable() {
  std::printf(
      "// a^-1 mod m = result, or no inverse (result \"\")\n"
      "const ModInverseCase kModInverseCases[] = {\n");
  auto row = [](const std::string& name, const BIGNUM* a, const BIGNUM* m) {
    Bn r(BN_mod_inverse(nullptr, a, m, Ctx()));
    ERR_clear_error();
    if (r) {
      Row(name, {a, m, r.get()});
    } else {
      Row(name, {a, m}, "\"\"");
    }
  };
  for (int bits : {64, 65, 128, 256, 512, 1024, 2048}) {
    const std::string size = std::to_string(bits) + " bits";
    const Bn odd = Random(bits, true);
    const Bn even = Random(bits, false);
    BN_clear_bit(even.get(), 0);
    row(size + ", odd m", Below(odd.get()).get(), odd.get());
    row(size + ", even m, random a", Below(even.get()).get(), even.get());
    Bn oddA = Below(even.get());
    BN_set_bit(oddA.get(), 0);
    row(size + ", even m, a odd", oddA.get(), even.get());
    row(size + ", a = 1", Word(1).get(), odd.get());
    row(size + ", a = m - 1", Sub(odd.get(), 1).get(), odd.get());
    row(size + ", 65537 mod m", Word(65537).get(), even.get());
    const Bn three = Word(3);
    const Bn multiple = Mul(Random(bits - 2, true).get(), three.get());
    row(size + ", gcd 3", Mul(Random(bits / 2, true).get(), three.get()).get(), multiple.get());
    row(size + ", both even", Word(2).get(), even.get());
  }
  std::printf("};\n\n");
}

void ModExp2Table() {
  std::printf(
      "// ModExp of two triples at once: base1^exp1 mod m1, base2^exp2 mod m2\n"
      "const ModExp2Case kModExp2Cases[] = {\n");
  const std::vector<std::pair<int, int>> sizes = {{64, 64},    {1024, 1024}, {1024, 512},
                                                  {512, 1024}, {1023, 1024}, {1024, 1024}};
  for (const auto& [bits1, bits2] : sizes) {
    const Bn m1 = Random(bits1, true), m2 = Random(bits2, true);
    const Bn b1 = Below(m1.get()), b2 = Below(m2.get());
    const Bn e1 = Random(bits1, false), e2 = Random(bits2, false);
    const Bn r1 = Exp(b1.get(), e1.get(), m1.get()), r2 = Exp(b2.get(), e2.get(), m2.get());
    Row(std::to_string(bits1) + " and " + std::to_string(bits2) + " bits",
        {b1.get(), e1.get(), m1.get(), r1.get(), b2.get(), e2.get(), m2.get(), r2.get()});
  }
  // One modulus twice, as the search pairs two rounds of one candidate.
  const Bn m = Random(1024, true);
  const Bn b1 = Below(m.get()), b2 = Below(m.get()), e = Random(1023, false);
  const Bn r1 = Exp(b1.get(), e.get(), m.get()), r2 = Exp(b2.get(), e.get(), m.get());
  Row("one 1024-bit modulus twice",
      {b1.get(), e.get(), m.get(), r1.get(), b2.get(), e.get(), m.get(), r2.get()});
  std::printf("};\n\n");
}

void SquaringTable() {
  std::printf(
      "// x^(2^squarings) mod m, by ToMont, squarings ModSquare and FromMont\n"
      "const SquaringCase kSquaringCases[] = {\n");
  for (int bits : {64, 65, 128, 255, 512, 1024}) {
    const std::string size = std::to_string(bits) + " bits";
    const Bn m = Random(bits, true);
    const Bn mMinusOne = Sub(m.get(), 1);
    std::vector<std::pair<std::string, Bn>> xs;
    xs.emplace_back("random x", Below(m.get()));
    xs.emplace_back("x = 0", Word(0));
    xs.emplace_back("x = 1", Word(1));
    xs.emplace_back("x = m - 1", Copy(mMinusOne.get()));
    xs.emplace_back("x = 2", Word(2));
    for (const auto& [what, x] : xs) {
      for (int squarings : {0, 1, 5}) {
        Bn exp = New();
        BN_set_bit(exp.get(), squarings);
        const Bn result = Exp(x.get(), exp.get(), m.get());
        Row(size + ", " + what + ", " + std::to_string(squarings) + " squarings",
            {x.get(), m.get(), result.get()}, std::to_string(squarings));
      }
    }
  }
  std::printf("};\n\n");
}

void PrimeTable() {
  std::printf(
      "// IsProbablePrime and IsSuitablePrime (prime and not 1 mod 65537)\n"
      "const PrimeCase kPrimeCases[] = {\n");
  auto row = [](const std::string& name, const BIGNUM* n) {
    const bool prime = IsPrime(n);
    const bool suitable = prime && BN_mod_word(n, 65537) != 1;
    Row(name, {n}, std::string(prime ? "true" : "false") + ", " + (suitable ? "true" : "false"));
  };
  row("zero", Word(0).get());
  row("one", Word(1).get());
  row("two", Word(2).get());
  row("three", Word(3).get());
  row("four", Word(4).get());
  row("nine", Word(9).get());
  row("largest table prime 65521", Word(65521).get());
  row("65523 = 3 * 21841", Word(65523).get());
  row("65537, n - 1 = 2^16", Word(65537).get());
  row("65521^2, no factor below 2^16 but itself", Mul(Word(65521).get(), Word(65521).get()).get());
  row("65537^2", Mul(Word(65537).get(), Word(65537).get()).get());
  row("2^32 - 5, largest 32-bit prime", Word(4294967291).get());
  row("65539 * 65543, smallest product of two primes past the table",
      Mul(Word(65539).get(), Word(65543).get()).get());
  row("smallest prime 1 mod 65537", Word(917519).get());
  row("Carmichael 561", Word(561).get());
  row("Carmichael 1729", Word(1729).get());
  row("Carmichael 8911", Word(8911).get());
  row("Carmichael (6k+1)(12k+1)(18k+1), k = 1000000001121",
      Dec("1296000004358844004886708077826165821249").get());
  row("3215031751, strong pseudoprime to 2, 3, 5, 7", Dec("3215031751").get());
  row("strong pseudoprime to the primes up to 31", Dec("3825123056546413051").get());
  row("strong pseudoprime to the primes up to 41", Dec("3317044064679887385961981").get());
  row("2^64 - 59, largest 64-bit prime", Hex("FFFFFFFFFFFFFFC5").get());
  row("2^64 - 2^32 + 1", Hex("FFFFFFFF00000001").get());
  row("2^64 + 13, smallest prime past 2^64", Add(PowerOfTwoPlus(64, 0).get(), 13).get());
  row("2^64 + 1 = 274177 * 67280421310721", PowerOfTwoPlus(64, 1).get());
  row("2^224 - 2^96 + 1", Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001").get());
  row("Fermat F10, strong pseudoprime to 2", PowerOfTwoPlus(1024, 1).get());
  row("even 2^1024", PowerOfTwoPlus(1024, 0).get());
  row("Mersenne 2^521 - 1", PowerOfTwoPlus(521, -1).get());
  row("Mersenne 2^607 - 1", PowerOfTwoPlus(607, -1).get());
  row("Mersenne 2^523 - 1 is composite", PowerOfTwoPlus(523, -1).get());
  row("large multiple of 3", Mul(PowerOfTwoPlus(521, -1).get(), Word(3).get()).get());
  row("large multiple of 65521", Mul(PowerOfTwoPlus(607, -1).get(), Word(65521).get()).get());
  row("large multiple of 65537", Mul(PowerOfTwoPlus(607, -1).get(), Word(65537).get()).get());
  row("RFC 2409 1024-bit MODP prime", Bn(BN_get_rfc2409_prime_1024(nullptr)).get());
  row("RFC 3526 2048-bit MODP prime", Bn(BN_get_rfc3526_prime_2048(nullptr)).get());
  row("(2^521 - 1)(2^607 - 1)",
      Mul(PowerOfTwoPlus(521, -1).get(), PowerOfTwoPlus(607, -1).get()).get());
  row("(2^607 - 1)^2", Mul(PowerOfTwoPlus(607, -1).get(), PowerOfTwoPlus(607, -1).get()).get());
  for (int bits : {512, 1024}) {
    const Bn p = NextPrime(bits);
    row("random " + std::to_string(bits) + "-bit prime", p.get());
    row("the odd number after it", Add(p.get(), 2).get());
    row("product of it and the next prime", Mul(p.get(), NextPrime(bits).get()).get());
  }
  // A large prime 1 modulo 65537: prime, but 65537 has no inverse modulo p - 1.
  Bn k = Random(1024 - 17, false);
  BN_clear_bit(k.get(), 0);
  auto candidate = [&] { return Add(Mul(k.get(), Word(65537).get()).get(), 1); };
  while (!IsPrime(candidate().get())) BN_add_word(k.get(), 2);
  row("large prime 1 mod 65537", candidate().get());
  std::printf("};\n\n");
}

void KeyTable() {
  std::printf(
      "// CheckKeyPair on keys made by OpenSSL from two primes, and on broken copies of them\n"
      "const KeyCase kKeyCases[] = {\n");
  for (int bits : {1024, 1025, 2048}) {
    const Bn p = NextPrime(bits / 2), q = NextPrime(bits - bits / 2);
    const Bn n = Mul(p.get(), q.get());
    const Bn e = Word(65537);
    const Bn phi = Mul(Sub(p.get(), 1).get(), Sub(q.get(), 1).get());
    const Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), Ctx()));
    Bn dp = New(), dq = New();
    BN_nnmod(dp.get(), d.get(), Sub(p.get(), 1).get(), Ctx());
    BN_nnmod(dq.get(), d.get(), Sub(q.get(), 1).get(), Ctx());
    const Bn qinv(BN_mod_inverse(nullptr, q.get(), p.get(), Ctx()));
    const std::string size = std::to_string(bits) + " bits";
    auto row = [&](const std::string& what, const BIGNUM* n1, const BIGNUM* e1, const BIGNUM* dp1,
                   const BIGNUM* dq1, const BIGNUM* qinv1, bool ok) {
      Row(size + ", " + what, {n1, e1, d.get(), p.get(), q.get(), dp1, dq1, qinv1},
          ok ? "true" : "false");
    };
    row("good", n.get(), e.get(), dp.get(), dq.get(), qinv.get(), true);
    row("dp off by two", n.get(), e.get(), Add(dp.get(), 2).get(), dq.get(), qinv.get(), false);
    row("dq off by two", n.get(), e.get(), dp.get(), Add(dq.get(), 2).get(), qinv.get(), false);
    row("qinv off by one", n.get(), e.get(), dp.get(), dq.get(), Add(qinv.get(), 1).get(), false);
    row("public exponent 3", n.get(), Word(3).get(), dp.get(), dq.get(), qinv.get(), false);
    row("modulus of other primes", Add(n.get(), 2).get(), e.get(), dp.get(), dq.get(), qinv.get(),
        false);
  }
  std::printf("};\n");
}

}  // namespace

int main() {
  std::printf(
      "// Written by known_answers_gen.cpp from OpenSSL's answers; do not edit. Numbers are\n"
      "// big-endian hex.\n\n"
      "// clang-format off\n\n");
  ModExpTable();
  ModExp2Table();
  ModInverseTable();
  SquaringTable();
  PrimeTable();
  KeyTable();
  std::printf("\n// clang-format on\n");
  return 0;
}
