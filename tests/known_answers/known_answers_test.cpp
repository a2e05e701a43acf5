// The arithmetic, primality and key-check tables that OpenSSL answered once on the host
// (known_answers_gen.cpp), checked on every build: the Windows cross build has no OpenSSL of its
// own to ask, and its big-number code is what ships.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signature/bignum.h"
#include "signature/prime_search.h"
#include "signature/rsa.h"
#include "tests/support/bignum_hex.h"
#include "tests/support/primality.h"
#include "tests/support/prime_pair_sizes.h"
#include "tests/support/seeded_fill.h"

namespace {

using signature::BigNum;
using signature::testing::HexOf;
using signature::testing::SeededFill;

// Numbers are upper-case hex, and results are compared as text with what HexOf writes, so a row's
// result needs whole bytes: five is "05", while zero is "0".
struct ModExpCase {
  const char* name;
  const char* base;
  const char* exp;
  const char* m;
  const char* result;
};

struct ModExp2Case {
  const char* name;
  const char* base1;
  const char* exp1;
  const char* m1;
  const char* result1;
  const char* base2;
  const char* exp2;
  const char* m2;
  const char* result2;
};

struct ModInverseCase {
  const char* name;
  const char* a;
  const char* m;
  const char* result;  // empty: no inverse
};

// The result is x squared `squarings` times modulo m, so 3 squarings give x^8 mod m. The
// round-trip check expects x back as written, so x must already be below m.
struct SquaringCase {
  const char* name;
  const char* x;
  const char* m;
  const char* result;
  int squarings;
};

struct PrimeCase {
  const char* name;
  const char* n;
  bool prime;
  bool suitable;
};

struct KeyCase {
  const char* name;
  const char* n;
  const char* e;
  const char* d;
  const char* p;
  const char* q;
  const char* dp;
  const char* dq;
  const char* qinv;
  // Says whether CheckKeyPair must accept the row; a row with false must be refused with one fixed
  // message.
  bool ok;
};

#include "tests/known_answers/known_answers.inc"

BigNum Hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes((hex.size() + 1) / 2);
  // Takes only 0-9 and upper-case A-F and checks nothing: a lower-case 'a' would come out as 42.
  auto digit = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
  // From the end, so that an odd count of digits leaves the first byte short.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const std::size_t from = hex.size() - 1 - i;
    // i / 2 counts bytes from the end and i % 2 picks the half. For "ABC", C goes to the low half
    // of the last byte, B to its high half and A to the low half of the first, giving 0A BC. An
    // empty string never gets here and hands FromBytes no bytes.
    bytes[bytes.size() - 1 - i / 2] |= static_cast<std::uint8_t>(digit(hex[from]) << (4 * (i % 2)));
  }
  return BigNum::FromBytes(bytes);
}

TEST(KnownAnswers, ModExp) {
  for (const ModExpCase& c : kModExpCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexOf(ModExp(Hex(c.base), Hex(c.exp), Hex(c.m))), c.result);
    // The same row goes through the overload that takes a ready context, so both ways in must
    // agree with the table.
    EXPECT_EQ(HexOf(ModExp(Hex(c.base), Hex(c.exp), signature::Montgomery(Hex(c.m)))), c.result)
        << "through a Montgomery context";
  }
}

TEST(KnownAnswers, ModExp2) {
  for (const ModExp2Case& c : kModExp2Cases) {
    SCOPED_TRACE(c.name);
    const auto [r1, r2] =
        ModExp2(Hex(c.base1), Hex(c.exp1), Hex(c.m1), Hex(c.base2), Hex(c.exp2), Hex(c.m2));
    EXPECT_EQ(HexOf(r1), c.result1);
    EXPECT_EQ(HexOf(r2), c.result2);
    const signature::Montgomery m1(Hex(c.m1)), m2(Hex(c.m2));
    const auto [s1, s2] = ModExp2(Hex(c.base1), Hex(c.exp1), m1, Hex(c.base2), Hex(c.exp2), m2);
    EXPECT_EQ(HexOf(s1), c.result1) << "through Montgomery contexts";
    EXPECT_EQ(HexOf(s2), c.result2) << "through Montgomery contexts";
  }
}

TEST(KnownAnswers, ModInverse) {
  for (const ModInverseCase& c : kModInverseCases) {
    SCOPED_TRACE(c.name);
    const auto inverse = ModInverse(Hex(c.a), Hex(c.m));
    if (std::string_view(c.result).empty()) {
      // The message is evaluated only when the check fails, which is when there is an inverse to
      // dereference.
      EXPECT_FALSE(inverse.has_value()) << HexOf(*inverse);
    } else {
      ASSERT_TRUE(inverse.has_value());
      EXPECT_EQ(HexOf(*inverse), c.result);
    }
  }
}

TEST(KnownAnswers, MontgomerySquarings) {
  for (const SquaringCase& c : kSquaringCases) {
    SCOPED_TRACE(c.name);
    const signature::Montgomery mont(Hex(c.m));
    const BigNum x = Hex(c.x);
    EXPECT_EQ(HexOf(mont.FromMont(mont.ToMont(x))), HexOf(x)) << "round trip";
    BigNum form = mont.ToMont(x);
    // Each step keeps the number in Montgomery form, so one conversion back after the loop is
    // enough; with 0 squarings the form is still that of x.
    for (int i = 0; i < c.squarings; ++i) form = mont.ModSquare(form);
    EXPECT_EQ(HexOf(mont.FromMont(form)), c.result);
    // Forms compare as their numbers do, which Miller-Rabin relies on.
    EXPECT_EQ(form == mont.ToMont(Hex(c.result)), true);
  }
}

TEST(KnownAnswers, Primality) {
  const signature::RandomFill random = SeededFill(1);
  for (const PrimeCase& c : kPrimeCases) {
    SCOPED_TRACE(c.name);
    const auto prime = signature::testing::IsProbablePrime(Hex(c.n), random);
    // An error means that no verdict was reached, which differs from a verdict of false; it ends
    // the whole test, later rows included.
    ASSERT_TRUE(prime.has_value()) << prime.error().message;
    EXPECT_EQ(*prime, c.prime);
    const auto suitable = signature::testing::IsSuitablePrime(Hex(c.n), random);
    ASSERT_TRUE(suitable.has_value()) << suitable.error().message;
    EXPECT_EQ(*suitable, c.suitable);
  }
}

TEST(KnownAnswers, CheckKeyPair) {
  const signature::RandomFill random = SeededFill(22);
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    const signature::PrivateKey key{.pub = {.n = Hex(c.n), .e = Hex(c.e)},
                                    .d = Hex(c.d),
                                    .p = Hex(c.p),
                                    .q = Hex(c.q),
                                    .dp = Hex(c.dp),
                                    .dq = Hex(c.dq),
                                    .qinv = Hex(c.qinv)};
    const auto checked = signature::CheckKeyPair(key, random);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      // A refusal must carry this same text whichever part of the key is wrong, so the table need
      // not say which.
      EXPECT_EQ(checked.error().message, "rsa: the new key failed its consistency check");
    }
  }
}

// The sizes the search makes primes in: on and off byte and word boundaries. Judged here by our
// own test with another seed; rsa_test.cpp judges the same by OpenSSL where it is at hand.
TEST(KnownAnswers, SearchPrimePairSizes) {
  const signature::RandomFill check = SeededFill(4);
  signature::testing::ExpectPrimePairsOfEverySize(SeededFill(3), [&](const BigNum& prime,
                                                                     std::size_t size) {
    if (prime.BitLength() != size) {
      return testing::AssertionFailure() << HexOf(prime) << " has " << prime.BitLength() << " bits";
    }
    // Bits count from zero, so for size 1024 the top bit is 1023 and this one is 1022. With both
    // set a prime is at least 3/4 of 2^size, so the product of two is at least 9/16 of 2^(2 *
    // size) and has its full 2 * size bits.
    if (!prime.IsBitSet(size - 2)) {
      return testing::AssertionFailure() << HexOf(prime) << " lacks its second bit";
    }
    const auto suitable = signature::testing::IsSuitablePrime(prime, check);
    if (!suitable) return testing::AssertionFailure() << suitable.error().message;
    if (!*suitable) return testing::AssertionFailure() << HexOf(prime) << " is not suitable";
    return testing::AssertionSuccess();
  });
}

}  // namespace
