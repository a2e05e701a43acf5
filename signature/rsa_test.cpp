/*
 * Checks key generation, the primality tests, the prime-pair search and BigNum against OpenSSL,
 * which works out the expected numbers on its own. Numbers cross between the two libraries through
 * ToBn and FromBn. Randomness enters through RandomFill: seeded sources make a run repeatable,
 * while failing, counting and stuck ones behind the same interface show how errors and search
 * bounds reach the caller. The tables of cases run under SCOPED_TRACE, so a failure names its row,
 * and a result is asserted to hold a value before it is dereferenced, because ASSERT leaves the
 * function where EXPECT would go on.
 */
#include "signature/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "signature/bignum.h"
#include "signature/prime_search.h"
#include "signature/prime_search_internal.h"
#include "tests/support/openssl_bignum.h"
#include "tests/support/primality.h"
#include "tests/support/prime_pair_sizes.h"

namespace {

using signature::BigNum;
using signature::PrivateKey;
using signature::RandomFill;

using signature::testing::Bn;
using signature::testing::Deleter;
using signature::testing::ExpectPrimePairsOfEverySize;
using signature::testing::FromBn;
using signature::testing::HexOf;
using signature::testing::PowerOfTwoPlus;
using signature::testing::SeededFill;
using signature::testing::ToBn;

// The scratch context shared by the OpenSSL calls here, built on first use and freed at exit. A
// BN_CTX must not be used by two threads at once, so these helpers belong on a single thread.
BN_CTX* Ctx() {
  static std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>> ctx(BN_CTX_new());
  return ctx.get();
}

// A new number with value zero, owned by the handle; the BN_ functions then write their result
// into it.
Bn NewBn() { return Bn(BN_new()); }

// BN_hex2bn allocates the number itself because `bn` starts as null, and the handle takes
// ownership. It returns the count of digits read, so 0 means failure. The check is an EXPECT since
// ASSERT compiles only in functions that return void.
Bn Hex(const char* hex) {
  BIGNUM* bn = nullptr;
  EXPECT_NE(BN_hex2bn(&bn, hex), 0) << hex;
  return Bn(bn);
}

// The decimal twin of Hex, with the same ownership and the same failure check.
Bn Dec(const char* dec) {
  BIGNUM* bn = nullptr;
  EXPECT_NE(BN_dec2bn(&bn, dec), 0) << dec;
  return Bn(bn);
}

// The product is a new number, so the operands stay unchanged and may be temporaries that live
// only until the end of the caller's full expression.
Bn Mul(const BIGNUM* a, const BIGNUM* b) {
  Bn r = NewBn();
  BN_mul(r.get(), a, b, Ctx());
  return r;
}

// Shared by FailingFill and by the run that counts a whole key's draws in
// FailureIsReturnedUnchanged. The count fits the failing runs only while both use the same stream.
constexpr std::uint64_t kFailingFillSeed = 7;

// Gives SeededFill(kFailingFillSeed)'s bytes `successes` times, then fails every call with
// `message`.
RandomFill FailingFill(int successes, std::string message) {
  // The counter lives on the heap because std::function copies its target: copies of the source
  // then count down together instead of each starting afresh.
  auto left = std::make_shared<int>(successes);
  auto good = SeededFill(kFailingFillSeed);
  return [left, good, message](std::span<std::uint8_t> out) -> platform::Result<> {
    // Tested before the decrement, so 0 successes fails the first call, and the count stays at 0
    // to make later calls fail too.
    if (*left <= 0) return platform::Fail(message);
    --*left;
    return good(out);
  };
}

// BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error; comparing with 1 keeps
// an error from passing as a prime.
bool OpenSslSaysPrime(const BIGNUM* n) { return BN_check_prime(n, Ctx(), nullptr) == 1; }

// ---------------------------------------------------------------------------------------------
// IsProbablePrime

struct PrimeCase {
  const char* name;
  // A maker rather than a finished number: the initializer list copies its rows, which a
  // std::function allows, and the number is built only after the row's trace is set, so a parse
  // failure names the row.
  std::function<Bn()> make;
  bool prime;
};

// Each row is judged by OpenSSL first and then by both tests of this library. IsProbablePrime
// answers for primality alone; IsSuitablePrime also turns down primes that the public exponent
// cannot work with.
TEST(IsProbablePrime, KnownPrimesAndComposites) {
  const std::vector<PrimeCase> cases = {
      {"zero", [] { return Dec("0"); }, false},
      {"one", [] { return Dec("1"); }, false},
      {"two", [] { return Dec("2"); }, true},
      {"three", [] { return Dec("3"); }, true},
      {"four", [] { return Dec("4"); }, false},
      {"nine", [] { return Dec("9"); }, false},
      {"largest sieve prime 3697", [] { return Dec("3697"); }, true},
      {"3699 = 3^3 * 137", [] { return Dec("3699"); }, false},
      {"first prime past the sieve 3701", [] { return Dec("3701"); }, true},
      {"largest 12-bit prime 4093", [] { return Dec("4093"); }, true},
      {"4097 = 17 * 241", [] { return Dec("4097"); }, false},
      {"2^13 - 1", [] { return Dec("8191"); }, true},
      {"3701^2, no factor in the sieve", [] { return Dec("13697401"); }, false},
      {"3697^2", [] { return Dec("13667809"); }, false},
      {"Carmichael 561", [] { return Dec("561"); }, false},
      {"Carmichael 1729", [] { return Dec("1729"); }, false},
      {"Carmichael (6k+1)(12k+1)(18k+1), k = 1000000001121",
       [] { return Dec("1296000004358844004886708077826165821249"); }, false},
      {"3215031751, strong pseudoprime to 2, 3, 5, 7", [] { return Dec("3215031751"); }, false},
      {"strong pseudoprime to the primes up to 31", [] { return Dec("3825123056546413051"); },
       false},
      {"strong pseudoprime to the primes up to 41", [] { return Dec("3317044064679887385961981"); },
       false},
      {"Fermat F10, strong pseudoprime to 2", [] { return PowerOfTwoPlus(1024, 1); }, false},
      {"even 2^1024", [] { return PowerOfTwoPlus(1024, 0); }, false},
      {"large multiple of 3", [] { return Mul(PowerOfTwoPlus(521, -1).get(), Dec("3").get()); },
       false},
      {"large multiple of 3697",
       [] { return Mul(PowerOfTwoPlus(607, -1).get(), Dec("3697").get()); }, false},
      // primes whose n - 1 holds a high power of two, so that -1 may first show up at the
      // last squaring
      {"65537, n - 1 = 2^16", [] { return Dec("65537"); }, true},
      {"2^64 - 2^32 + 1", [] { return Hex("FFFFFFFF00000001"); }, true},
      {"2^224 - 2^96 + 1",
       [] { return Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001"); }, true},
      {"Mersenne 2^521 - 1", [] { return PowerOfTwoPlus(521, -1); }, true},
      {"Mersenne 2^607 - 1", [] { return PowerOfTwoPlus(607, -1); }, true},
      {"Mersenne 2^523 - 1 is composite", [] { return PowerOfTwoPlus(523, -1); }, false},
      {"RFC 2409 1024-bit MODP prime", [] { return Bn(BN_get_rfc2409_prime_1024(nullptr)); }, true},
      {"RFC 3526 2048-bit MODP prime", [] { return Bn(BN_get_rfc3526_prime_2048(nullptr)); }, true},
      {"(2^521 - 1)(2^607 - 1)",
       [] { return Mul(PowerOfTwoPlus(521, -1).get(), PowerOfTwoPlus(607, -1).get()); }, false},
      {"(2^607 - 1)^2",
       [] { return Mul(PowerOfTwoPlus(607, -1).get(), PowerOfTwoPlus(607, -1).get()); }, false},
      {"semiprime of two 512-bit primes",
       [] {
         return Hex(
             "B004EDA69F7AFF5E4DF3E63545F263765138C1074D64060E764CAD74437BECBE8AD360BDF5A01C7D9DD0"
             "D2B5A7DA440BC4406BB14479E18F047F0E7DA0B6F587F893A04B28A40868FC3A3AE95CC71FFAF953198E"
             "B5E2451C1C8DCC560632CF9318E3C177AFF96695C203069DF49ADC4A618380AE6457A801E3B80955868"
             "9AB17");
       },
       false},
      {"large multiple of 65537",
       [] { return Mul(PowerOfTwoPlus(607, -1).get(), Dec("65537").get()); }, false},
      // primes that 65537 leaves without an inverse modulo p - 1: prime, but not suitable
      {"smallest prime 1 mod 65537", [] { return Dec("917519"); }, true},
      {"1024-bit prime 1 mod 65537",
       [] {
         return Hex(
             "8000134D751224756B34B43E6D29A459F5969964F3262E5666EA9255BC6AE96AA2606BAC1D37250B8240"
             "E09940255018FEE26D2C9812BB60140AE91AC8C8A411BBF4DD5E899D9A2C6402B311EACF0E34369E7267"
             "AA0C3C40578BC5B05A5920A673A682DD338F1055C594C3B5C3581D5207811A03C5DD80BF1666AB67CCF5"
             "03EB");
       },
       true},
  };
  const RandomFill random = SeededFill(1);
  for (const PrimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bn n = c.make();
    // Run before the code under test, and as an ASSERT, so that a mistyped number or flag is
    // reported as a table error and not as a wrong verdict.
    ASSERT_EQ(OpenSslSaysPrime(n.get()), c.prime) << "table row is wrong";
    const auto got = signature::testing::IsProbablePrime(FromBn(n.get()), random);
    // An error and the verdict "composite" are different outcomes: the first is a missing value,
    // the second a value of false.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.prime);
    // If p is 1 modulo 65537, then 65537 divides p - 1 and the public exponent has no inverse
    // there. For instance 917519 = 14 * 65537 + 1 is prime but unsuitable, while 65537 itself
    // leaves remainder 0 and stays suitable.
    const bool suitable = c.prime && BN_mod_word(n.get(), 65537) != 1;
    const auto gotSuitable = signature::testing::IsSuitablePrime(FromBn(n.get()), random);
    ASSERT_TRUE(gotSuitable.has_value()) << gotSuitable.error().message;
    EXPECT_EQ(*gotSuitable, suitable);
  }
}

// Candidates are built in bytes, so sizes on and off byte and word boundaries, for both primes
// of the search that keys take theirs from, judged by OpenSSL.
TEST(SearchPrimePair, HasExactlyTheSizesWithTheTopTwoBitsSet) {
  // The helper supplies the primes and the bit length each should have; this callback is the
  // judge, and the AssertionResult it returns carries the offending number in hex.
  ExpectPrimePairsOfEverySize(SeededFill(3), [](const BigNum& prime, std::size_t size) {
    const Bn p = ToBn(prime);
    // The length comes first: once it is right, bit size - 1 is known to be set, and the next
    // check needs to look only at bit size - 2.
    if (static_cast<std::size_t>(BN_num_bits(p.get())) != size) {
      return testing::AssertionFailure()
             << HexOf(p.get()) << " has " << BN_num_bits(p.get()) << " bits";
    }
    if (!BN_is_bit_set(p.get(), static_cast<int>(size) - 2)) {
      return testing::AssertionFailure() << HexOf(p.get()) << " lacks its second bit";
    }
    if (!OpenSslSaysPrime(p.get())) {
      return testing::AssertionFailure() << HexOf(p.get()) << " is composite";
    }
    if (BN_mod_word(p.get(), 65537) == 1) {
      return testing::AssertionFailure() << HexOf(p.get()) << " is 1 modulo 65537";
    }
    return testing::AssertionSuccess();
  });
}

// ---------------------------------------------------------------------------------------------
// A failing random source

TEST(RandomSource, FailureIsReturnedUnchanged) {
  // Any text would do. It is compared whole at the end, so a layer that adds a prefix or puts in
  // its own message makes the test fail.
  const std::string message = "getrandom: Function not implemented";
  // How many draws a whole key takes from this stream, to fail at the very last one.
  int draws = 0;
  {
    const RandomFill source = SeededFill(kFailingFillSeed);
    // The wrapper counts calls, not bytes, which is also what FailingFill counts down.
    const auto key = signature::GenerateRSAKey(2048, [&](std::span<std::uint8_t> out) {
      ++draws;
      return source(out);
    });
    ASSERT_TRUE(key.has_value()) << key.error().message;
  }
  struct Case {
    const char* name;
    std::function<std::optional<platform::Error>(const RandomFill&)> run;
    // Calls that succeed before the first failure, so the failing call is number successes + 1.
    int successes;
  };
  // The functions under test return results of different types; this generic lambda drops the
  // value and keeps the error, so that a single Case type serves them all. An empty optional means
  // the call succeeded.
  auto errorOf = [](const auto& result) -> std::optional<platform::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"IsProbablePrime on a large prime",
       [&](const RandomFill& r) {
         // 2^607 - 1 is prime, so the test cannot end early on a small factor and has to ask for a
         // random base.
         return errorOf(
             signature::testing::IsProbablePrime(FromBn(PowerOfTwoPlus(607, -1).get()), r));
       },
       0},
      {"IsProbablePrime in a later round",
       [&](const RandomFill& r) {
         return errorOf(
             signature::testing::IsProbablePrime(FromBn(PowerOfTwoPlus(607, -1).get()), r));
       },
       signature::kMillerRabinRounds - 1},
      {"SearchPrimePair at the first draw",
       [&](const RandomFill& r) {
         // Built inside the lambda, so that a run starts with a full budget. 1024 is the size
         // GenerateRSAKey passes for a 2048-bit key, 2048 - 2048 / 2.
         signature::CandidateBudget budget(1024);
         return errorOf(signature::SearchPrimePair(1024, 1024, r, budget));
       },
       0},
      {"GenerateRSAKey at the first draw",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(2048, r)); }, 0},
      {"GenerateRSAKey after one draw",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(2048, r)); }, 1},
      {"GenerateRSAKey deep in the search",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(2048, r)); }, 120},
      {"GenerateRSAKey at its last draw",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(2048, r)); }, draws - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good bytes repeat the counting run's stream, so the key search takes the same path up to
    // the failing draw. With draws - 1 successes it is the last draw that fails, and that one
    // belongs to the random message of CheckKeyPair, which runs after the primes are found.
    const auto error = c.run(FailingFill(c.successes, message));
    // No error means the operation finished within its good draws. The ASSERT also protects the
    // dereference that follows.
    ASSERT_TRUE(error.has_value()) << "finished without needing the failing draw";
    EXPECT_EQ(error->message, message);
  }
}

// A source stuck at zero bytes gives one candidate over and over (3 2^1022 + 1, a multiple of
// 13, for a 2048-bit key) and one base (0, out of range): each search gives up after its bound,
// counted in draws from the source, instead of spinning.
TEST(RandomSource, StuckSourceEndsTheSearchAtItsBound) {
  struct Case {
    const char* name;
    std::function<std::optional<platform::Error>(const RandomFill&)> run;
    const char* error;
    // The exact number of calls to the source. The budget allows 32 candidates for each bit of the
    // larger prime: 1025 bits split into 512 and 513, and 32 * 513 = 16416. Draws equal candidates
    // only if a candidate is dropped before a Miller-Rabin base is drawn for it. For 2048 bits the
    // stuck candidate is a multiple of 13, since 2^12 = 1 modulo 13 and 1022 = 85 * 12 + 2 give 3
    // * 4 + 1 = 13.
    int draws;
  };
  auto errorOf = [](const auto& result) -> std::optional<platform::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // A sound key from a working source, so that the CheckKeyPair row can fail only in drawing its
  // message.
  const auto key = signature::GenerateRSAKey(2048, SeededFill(21));
  ASSERT_TRUE(key.has_value()) << key.error().message;
  const std::vector<Case> cases = {
      {"GenerateRSAKey, 2048 bits",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(2048, r)); },
       "rsa: no prime pair found in 32768 candidates", 32 * 1024},
      {"GenerateRSAKey, 1025 bits: the larger prime sets the bound",
       [&](const RandomFill& r) { return errorOf(signature::GenerateRSAKey(1025, r)); },
       "rsa: no prime pair found in 16416 candidates", 32 * 513},
      {"CheckKeyPair's message",
       [&](const RandomFill& r) { return errorOf(signature::CheckKeyPair(*key, r)); },
       "rsa: no random number in range after 256 draws", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again at zero for each row, since the expected count covers one operation.
    int draws = 0;
    const auto error = c.run([&](std::span<std::uint8_t> out) -> platform::Result<> {
      ++draws;
      // Reports success while giving zeros, so the source never ends a loop by an error. In
      // RandomMessage the number is then 0, below the minimum of 2, and is rejected at each of the
      // 256 draws.
      std::ranges::fill(out, std::uint8_t{0});
      return {};
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.error);
    EXPECT_EQ(draws, c.draws);
  }
}

// ---------------------------------------------------------------------------------------------
// GenerateRSAKey

TEST(GenerateRSAKey, RejectsSizesBelowTheMinimum) {
  // The negative sizes matter because GenerateRSAKey later casts bits to std::size_t, where -1
  // would become a huge length; the minimum has to be checked while the value is still signed.
  for (int bits : {signature::kMinKeyBits - 1, 512, 0, -1, -2048, INT_MIN}) {
    SCOPED_TRACE(bits);
    // The source works, so the size is the only reason left for a refusal.
    const auto key = signature::GenerateRSAKey(bits, SeededFill(1));
    ASSERT_FALSE(key.has_value());
    EXPECT_FALSE(key.error().message.empty());
  }
}

// Checks every number of `key` against values OpenSSL computes from p and q alone.
void ExpectWellFormed(const PrivateKey& key, int bits) {
  const auto size = static_cast<std::size_t>(bits);
  const Bn n = ToBn(key.pub.n), e = ToBn(key.pub.e), d = ToBn(key.d), p = ToBn(key.p),
           q = ToBn(key.q), dp = ToBn(key.dp), dq = ToBn(key.dq), qinv = ToBn(key.qinv);

  // p takes the rounded-down half and q the rest: 1025 bits give 512 and 513.
  EXPECT_EQ(static_cast<std::size_t>(BN_num_bits(p.get())), size / 2);
  EXPECT_EQ(static_cast<std::size_t>(BN_num_bits(q.get())), size - size / 2);
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    const int top = BN_num_bits(prime) - 1;
    EXPECT_TRUE(BN_is_bit_set(prime, top) && BN_is_bit_set(prime, top - 1)) << HexOf(prime);
    EXPECT_TRUE(BN_is_odd(prime)) << HexOf(prime);
    EXPECT_TRUE(OpenSslSaysPrime(prime)) << HexOf(prime);
  }
  // Equal primes would break the key: q would have no inverse modulo p, and (p-1)(q-1) would no
  // longer count the residues prime to n.
  EXPECT_NE(BN_cmp(p.get(), q.get()), 0);

  EXPECT_EQ(BN_cmp(n.get(), Mul(p.get(), q.get()).get()), 0);
  // The top two bits of both primes are what guarantee this. Each prime is at least 1.5 times its
  // highest power of two, so the product is at least 2.25 * 2^(bits - 2), which is more than
  // 2^(bits - 1).
  EXPECT_EQ(BN_num_bits(n.get()), bits);
  EXPECT_TRUE(BN_is_word(e.get(), 65537));

  // Copies, because BN_sub_word works in place and p and q are needed again for qinv.
  Bn pMinusOne(BN_dup(p.get())), qMinusOne(BN_dup(q.get()));
  BN_sub_word(pMinusOne.get(), 1);
  BN_sub_word(qMinusOne.get(), 1);
  const Bn phi = Mul(pMinusOne.get(), qMinusOne.get());
  // The inverse modulo (p-1)(q-1) itself, which is below phi; an inverse modulo the lcm would
  // usually be smaller and differ.
  const Bn wantD(BN_mod_inverse(nullptr, e.get(), phi.get(), Ctx()));
  // BN_mod_inverse returns null when no inverse exists, and BN_cmp below would dereference it.
  ASSERT_NE(wantD, nullptr);
  // With p = 7, q = 11 and e = 7 the two choices differ: the inverse is 43 modulo 60, as 7 * 43 =
  // 5 * 60 + 1, but 13 modulo the lcm 30, as 7 * 13 = 3 * 30 + 1.
  EXPECT_EQ(BN_cmp(d.get(), wantD.get()), 0) << HexOf(d.get());
  EXPECT_LT(BN_cmp(d.get(), phi.get()), 0);
  // The defining property of d, reached by multiplying instead of through OpenSSL's inversion.
  const Bn de = Mul(d.get(), e.get());
  Bn deModPhi = NewBn();
  BN_nnmod(deModPhi.get(), de.get(), phi.get(), Ctx());
  EXPECT_TRUE(BN_is_one(deModPhi.get()));

  // GenerateRSAKey inverts e modulo p - 1 and q - 1 directly, while this reduces d; the two ways
  // must agree because both moduli divide phi. With p = 7, q = 11, e = 7 and d = 43, dq is 43 mod
  // 10 = 3, and 7 * 3 = 21 is 1 modulo 10.
  Bn wantDp = NewBn(), wantDq = NewBn();
  BN_nnmod(wantDp.get(), d.get(), pMinusOne.get(), Ctx());
  BN_nnmod(wantDq.get(), d.get(), qMinusOne.get(), Ctx());
  EXPECT_EQ(BN_cmp(dp.get(), wantDp.get()), 0);
  EXPECT_EQ(BN_cmp(dq.get(), wantDq.get()), 0);
  // The direction matters: q is inverted modulo p, not p modulo q. For p = 7 and q = 11 it is 2,
  // since 11 * 2 = 22 is 1 modulo 7.
  const Bn wantQinv(BN_mod_inverse(nullptr, q.get(), p.get(), Ctx()));
  ASSERT_NE(wantQinv, nullptr);
  EXPECT_EQ(BN_cmp(qinv.get(), wantQinv.get()), 0);
}

TEST(GenerateRSAKey, KeysHaveTheRequiredShape) {
  struct Case {
    const char* name;
    int bits;
    // A fixed seed makes a failing key reproducible; the two 2048-bit rows differ in it alone.
    std::uint64_t seed;
  };
  const std::vector<Case> cases = {
      {"smallest size", signature::kMinKeyBits, 11},
      {"odd size, q one bit longer", 1025, 12},
      {"2048 bits", 2048, 13},
      {"2048 bits again", 2048, 14},
      {"2049 bits", 2049, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = signature::GenerateRSAKey(c.bits, SeededFill(c.seed));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    ExpectWellFormed(*key, c.bits);
  }
}

TEST(CheckKeyPair, PassesAGoodKeyAndCatchesEveryBrokenPart) {
  const auto made = signature::GenerateRSAKey(2048, SeededFill(21));
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const RandomFill random = SeededFill(22);
  // The baseline: were the untouched key to fail, the failures expected below would prove nothing.
  ASSERT_TRUE(signature::CheckKeyPair(*made, random).has_value());

  const BigNum two = BigNum::FromWord(2);
  struct Case {
    const char* name;
    // Changes one number in a private copy of the key. The modulus moves by two so that it stays
    // odd, as the modular arithmetic needs. There is no row for d, because CheckKeyPair works
    // through dp, dq and qinv and does not read it.
    std::function<void(PrivateKey&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"dp off by two", [&](PrivateKey& k) { k.dp = k.dp + two; }},
      {"dq off by two", [&](PrivateKey& k) { k.dq = k.dq + two; }},
      {"qinv off by one", [&](PrivateKey& k) { k.qinv = k.qinv + BigNum::FromWord(1); }},
      {"public exponent 3", [&](PrivateKey& k) { k.pub.e = BigNum::FromWord(3); }},
      {"modulus of other primes", [&](PrivateKey& k) { k.pub.n = k.pub.n + two; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new deep copy for each row, so that the changes do not pile up and `made` stays intact.
    PrivateKey key{.pub = {.n = made->pub.n.Clone(), .e = made->pub.e.Clone()},
                   .d = made->d.Clone(),
                   .p = made->p.Clone(),
                   .q = made->q.Clone(),
                   .dp = made->dp.Clone(),
                   .dq = made->dq.Clone(),
                   .qinv = made->qinv.Clone()};
    c.breakIt(key);
    const auto checked = signature::CheckKeyPair(key, random);
    ASSERT_FALSE(checked.has_value());
    // The exact text tells a failed consistency check from a failure to draw the message, which
    // returns an error as well.
    EXPECT_EQ(checked.error().message, "rsa: the new key failed its consistency check");
  }
}

// prime1 is the first prime drawn, whichever is larger: over several keys of equal-sized
// primes both orders must show up.
TEST(GenerateRSAKey, PrimesAreNotSortedBySize) {
  bool pLarger = false, qLarger = false;
  // Stops as soon as both orders have been seen. If either order is equally likely, twelve keys
  // all falling the same way has a chance of 2 / 2^12 = 1 / 2048, and the fixed seeds 101 to 112
  // keep the outcome the same from run to run.
  for (std::uint64_t seed = 1; seed <= 12 && !(pLarger && qLarger); ++seed) {
    const auto key = signature::GenerateRSAKey(2048, SeededFill(100 + seed));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    (key->p > key->q ? pLarger : qLarger) = true;
  }
  EXPECT_TRUE(pLarger);
  EXPECT_TRUE(qLarger);
}

// ---------------------------------------------------------------------------------------------
// BigNum

TEST(BigNum, BytesRoundTrip) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    // The shortest big-endian form, which ToBytes gives without a width; zero becomes no bytes at
    // all.
    std::vector<std::uint8_t> out;
    // Counted from the highest set bit, so {1, 0}, which is 256, has 9 bits.
    std::size_t bits;
  };
  const std::vector<Case> cases = {
      {"empty is zero", {}, {}, 0},
      {"zero bytes are zero", {0, 0, 0}, {}, 0},
      {"leading zeros dropped", {0, 0, 1, 0}, {1, 0}, 9},
      {"top bit set", {0x80, 0, 0, 0, 0, 0, 0, 0, 1}, {0x80, 0, 0, 0, 0, 0, 0, 0, 1}, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BigNum n = BigNum::FromBytes(c.in);
    const auto bytes = n.ToBytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.out);
    // in a wider field, the same digits after zeros
    std::vector<std::uint8_t> padded(3, 0);
    padded.insert(padded.end(), c.out.begin(), c.out.end());
    // Three bytes wider than the shortest form, so the padding must appear in front; for zero the
    // whole field is padding.
    const auto wide = n.ToBytes(padded.size());
    EXPECT_EQ(std::vector<std::uint8_t>(wide.begin(), wide.end()), padded);
    EXPECT_EQ(n.BitLength(), c.bits);
    EXPECT_EQ(n.IsZero(), c.bits == 0);
  }
  // Eight different bytes reveal the order: the most significant, 01, has to come first.
  EXPECT_EQ(BigNum::FromWord(0x0102030405060708).ToBytes(),
            (signature::SecretBytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Runs each operator on the same operands in both libraries. In the first row a = 31, b = 7 and m
// = 11, which gives a % m = 9, a >> 5 = 0, a^b mod m = 4 and an inverse of 5, as 31 * 5 = 14 * 11
// + 1.
TEST(BigNum, ArithmeticMatchesOpenSsl) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    const char* m;  // odd
  };
  const std::vector<Case> cases = {
      {"small", "1F", "7", "B"},
      {"zero operand", "0", "5", "9"},
      {"equal operands", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "10000000000000001"},
      {"no inverse: gcd 3", "6", "2", "9"},
      {"multi-word", "C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879",
       "8E3404DDEF9519B3CD3A431B302B0A6DF25F1437", "4FE1356D6D51C245E485B576625E7EC6F44C42E9"},
      {"a below m", "3", "10001", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bn a = Hex(c.a), b = Hex(c.b), m = Hex(c.m);
    const BigNum ua = FromBn(a.get()), ub = FromBn(b.get()), um = FromBn(m.get());
    // Compares on OpenSSL's side, so that an error in BigNum's own comparison cannot hide a wrong
    // result.
    auto same = [](const BigNum& got, const BIGNUM* want) {
      return BN_cmp(ToBn(got).get(), want) == 0;
    };

    Bn r = NewBn();
    BN_add(r.get(), a.get(), b.get());
    EXPECT_TRUE(same(ua + ub, r.get())) << "+";
    BN_sub(r.get(), a.get(), b.get());
    // The difference is compared only when it is not negative; rows such as 0 - 5 leave the
    // operator untested.
    if (!BN_is_negative(r.get())) {
      EXPECT_TRUE(same(ua - ub, r.get())) << "-";
    }
    EXPECT_TRUE(same(ua * ub, Mul(a.get(), b.get()).get())) << "*";
    BN_nnmod(r.get(), a.get(), m.get(), Ctx());
    EXPECT_TRUE(same(ua % um, r.get())) << "%";
    BN_rshift(r.get(), a.get(), 5);
    EXPECT_TRUE(same(ua >> 5, r.get())) << ">>";
    BN_mod_exp(r.get(), a.get(), b.get(), m.get(), Ctx());
    EXPECT_TRUE(same(ModExp(ua, ub, um), r.get())) << "ModExp";

    const Bn inverse(BN_mod_inverse(nullptr, a.get(), m.get(), Ctx()));
    // A missing inverse leaves an entry in OpenSSL's error queue for this thread; clearing it
    // keeps an expected failure from surfacing in a later call.
    ERR_clear_error();
    const std::optional<BigNum> ours = ModInverse(ua, um);
    // Both must agree on whether an inverse exists: 6 modulo 9 has none, since 3 divides both.
    ASSERT_EQ(ours.has_value(), inverse != nullptr) << "ModInverse";
    if (ours) {
      EXPECT_TRUE(same(*ours, inverse.get())) << "ModInverse";
    }

    // BN_cmp returns an int; comparing it with 0 turns it into an ordering that can be matched
    // with BigNum's.
    EXPECT_EQ((ua <=> ub), (BN_cmp(a.get(), b.get()) <=> 0));
    EXPECT_EQ(ua.IsOdd(), BN_is_odd(a.get()) == 1);
    EXPECT_EQ(ua.ModWord(3697), BN_mod_word(a.get(), 3697));
    // Bit 64 is the first of the second word, and for short operands 64 and 100 lie past the end,
    // where the answer must be false.
    for (std::size_t bit : {0u, 3u, 64u, 100u}) {
      EXPECT_EQ(ua.IsBitSet(bit), BN_is_bit_set(a.get(), static_cast<int>(bit)) == 1) << bit;
    }

    BigNum masked = ua.Clone();
    masked.MaskBits(7);
    Bn wantMasked(BN_dup(a.get()));
    BN_mask_bits(wantMasked.get(), 7);
    EXPECT_TRUE(same(masked, wantMasked.get())) << "MaskBits";
    // After masking, the value fits in seven bits, so setting bit 70 makes the number grow by a
    // word.
    masked.SetBit(70);
    BN_set_bit(wantMasked.get(), 70);
    EXPECT_TRUE(same(masked, wantMasked.get())) << "SetBit";
    // Checked last, after the clone has been both masked and extended, to show that the two share
    // no storage.
    EXPECT_TRUE(same(ua, a.get())) << "the original changed with its clone";
  }
}

}  // namespace
