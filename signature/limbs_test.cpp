#include "signature/limbs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "signature/bignum.h"
#include "signature/rsa_params.h"
#include "tests/support/bignum_hex.h"

namespace {

using signature::BigNum;
using signature::testing::HexOf;
namespace limbs = signature::limbs;

// Each function's answer is judged by the back end's own arithmetic on the same numbers, which
// tests/known_answers holds to OpenSSL's answers: the variable-time routines that the words stand
// in for.

std::string HexOf(limbs::View x) { return HexOf(limbs::ToBigNum(x)); }

// Numbers of `count` words of the shapes that break carries and borrows: random, all ones, only
// the top or the bottom bit set, and random with the top word small.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : engine_(seed) {}

  limbs::Words Random(std::size_t count) {
    limbs::Words x(count);
    for (auto& word : x) word = engine_();
    return x;
  }

  std::vector<limbs::Words> Shapes(std::size_t count) {
    std::vector<limbs::Words> shapes;
    shapes.push_back(Random(count));
    shapes.push_back(Random(count));
    shapes.push_back(limbs::Words(count, ~std::uint64_t{0}));
    limbs::Words top(count, 0);
    top.back() = std::uint64_t{1} << 63;
    shapes.push_back(top);
    limbs::Words small = Random(count);
    small.back() &= 0xFF;
    small.back() |= 1;
    shapes.push_back(small);
    limbs::Words one(count, 0);
    one[0] = 1;
    shapes.push_back(one);
    return shapes;
  }

 private:
  std::mt19937_64 engine_;
};

constexpr std::size_t kCounts[] = {1, 2, 3, 5, 16, 17};

TEST(Limbs, BytesAndNumbersRoundTrip) {
  Numbers numbers(1);
  for (std::size_t count : kCounts) {
    for (const limbs::Words& x : numbers.Shapes(count)) {
      SCOPED_TRACE(HexOf(x));
      EXPECT_EQ(limbs::Of(limbs::ToBigNum(x), count), x);
      EXPECT_EQ(limbs::Of(limbs::ToBigNum(x), count + 2).size(), count + 2);
    }
  }
  limbs::Words words;
  limbs::FromBytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}, words);
  EXPECT_EQ(words, (limbs::Words{0x0203040506070809, 1}));
}

TEST(Limbs, RingArithmeticMatchesTheBackEnd) {
  Numbers numbers(2);
  for (std::size_t count : kCounts) {
    for (const limbs::Words& a : numbers.Shapes(count)) {
      for (const limbs::Words& b : numbers.Shapes(count + 1)) {
        SCOPED_TRACE(HexOf(a) + ", " + HexOf(b));
        const BigNum x = limbs::ToBigNum(a), y = limbs::ToBigNum(b);
        EXPECT_EQ(HexOf(limbs::Multiply(a, b)), HexOf(x * y));
        EXPECT_EQ(limbs::Multiply(a, b).size(), 2 * count + 1);
        EXPECT_EQ(HexOf(limbs::Add(a, b)), HexOf(x + y));
        const BigNum sum = y + BigNum::FromWord(0xFFFFFFFFFFFFFFF1);
        if (sum.BitLength() <= 64 * b.size()) {  // all ones would not fit
          EXPECT_EQ(HexOf(limbs::AddWord(b, 0xFFFFFFFFFFFFFFF1)), HexOf(sum));
        }
        EXPECT_EQ(HexOf(limbs::SubtractWord(b, 1)), HexOf(y - BigNum::FromWord(1)));
        for (std::size_t shift : {0u, 1u, 63u, 64u, 65u, 130u}) {
          EXPECT_EQ(HexOf(limbs::ShiftRight(b, shift, count + 1)), HexOf(y >> shift)) << shift;
        }
      }
      for (const limbs::Words& b : numbers.Shapes(count)) {
        const BigNum x = limbs::ToBigNum(a), y = limbs::ToBigNum(b);
        EXPECT_EQ(limbs::Less(a, b) != 0, x < y) << HexOf(a) << " < " << HexOf(b);
        EXPECT_EQ(limbs::Equal(a, b) != 0, x == y) << HexOf(a) << " == " << HexOf(b);
        EXPECT_NE(limbs::Equal(a, a), 0u);
        if (!y.IsZero()) {
          const limbs::Words r = limbs::Of(x % y, count);
          const limbs::Words s = limbs::Of(limbs::ToBigNum(numbers.Random(count)) % y, count);
          EXPECT_EQ(HexOf(limbs::ModSubtract(r, s, b)),
                    HexOf((limbs::ToBigNum(r) + y - limbs::ToBigNum(s)) % y));
        }
      }
    }
  }
}

// The modulus's shapes, each made odd: the back end's inverse is the answer, and the words must
// say that none exists where it has none.
TEST(Limbs, InverseModuloAnOddNumber) {
  Numbers numbers(3);
  for (std::size_t count : kCounts) {
    for (limbs::Words m : numbers.Shapes(count)) {
      m[0] |= 1;
      if (limbs::ToBigNum(m) == BigNum::FromWord(1)) continue;
      const BigNum modulus = limbs::ToBigNum(m);
      // Besides random ones: m - 1, zero (no inverse), and 3, which shares the factor 3 with
      // the all-ones shapes.
      for (const limbs::Words& x :
           {limbs::Of(limbs::ToBigNum(numbers.Random(count)) % modulus, count),
            limbs::SubtractWord(m, 1), limbs::Words(count, 0),
            limbs::Of(BigNum::FromWord(3) % modulus, count)}) {
        SCOPED_TRACE(HexOf(x) + " mod " + HexOf(m));
        const std::optional<BigNum> want = ModInverse(limbs::ToBigNum(x), modulus);
        const limbs::Inverse got = limbs::InverseModOdd(x, m);
        ASSERT_EQ(got.exists != 0, want.has_value());
        ASSERT_EQ(got.value.size(), count);
        if (want) {
          EXPECT_EQ(HexOf(got.value), HexOf(*want));
        }
      }
    }
  }
}

TEST(Limbs, InverseOfThePublicExponent) {
  Numbers numbers(4);
  const BigNum e = BigNum::FromWord(signature::kPublicExponent);
  for (std::size_t count : {1u, 2u, 16u, 32u}) {
    for (limbs::Words m : numbers.Shapes(count)) {
      for (std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1}}) {
        m[0] = (m[0] & ~std::uint64_t{1}) | low;  // even moduli too: p - 1, (p - 1)(q - 1)
        if (limbs::ToBigNum(m) < BigNum::FromWord(2)) continue;
        SCOPED_TRACE(HexOf(m));
        const std::optional<BigNum> want = ModInverse(e, limbs::ToBigNum(m));
        const limbs::Inverse got = limbs::InverseOfPublicExponent(m);
        ASSERT_EQ(got.exists != 0, want.has_value());
        ASSERT_EQ(got.value.size(), count);
        if (want) {
          EXPECT_EQ(HexOf(got.value), HexOf(*want));
        }
      }
    }
    // Multiples of 65537 have none.
    const limbs::Words multiple = limbs::Multiply(numbers.Random(count), limbs::Words{65537});
    EXPECT_EQ(limbs::InverseOfPublicExponent(multiple).exists, 0u) << HexOf(multiple);
  }
}

// Moduli of the sizes keys and tests use, with their top word not zero.
TEST(Limbs, MontgomeryConstantsReductionsAndProducts) {
  Numbers numbers(5);
  for (std::size_t count : {1u, 2u, 3u, 5u, 16u, 17u, 31u, 32u, 64u, 129u}) {
    for (limbs::Words m : numbers.Shapes(count)) {
      m[0] |= 1;
      if (m.back() == 0 || limbs::ToBigNum(m) == BigNum::FromWord(1)) continue;
      SCOPED_TRACE(HexOf(m));
      const BigNum modulus = limbs::ToBigNum(m);
      const limbs::MontgomeryConstants got = limbs::MontgomeryOf(m);
      EXPECT_EQ(got.n0 * m[0], ~std::uint64_t{0});
      BigNum rSquared;
      rSquared.SetBit(2 * 64 * count);
      ASSERT_EQ(got.rr.size(), count);
      EXPECT_EQ(HexOf(got.rr), HexOf(rSquared % modulus));
      if (count > 32) continue;
      const limbs::OddModulus byM(m);
      // Below m, far above it, and of every length up to three times m's.
      for (std::size_t size = 1; size <= 3 * count; size += (size < 4 ? 1 : count)) {
        for (const limbs::Words& x : numbers.Shapes(size)) {
          const limbs::Words reduced = byM.Reduce(x);
          ASSERT_EQ(reduced.size(), count);
          EXPECT_EQ(HexOf(reduced), HexOf(limbs::ToBigNum(x) % modulus)) << HexOf(x);
        }
      }
      const limbs::Words a = byM.Reduce(numbers.Random(count));
      for (const limbs::Words& b :
           {byM.Reduce(numbers.Random(count)), limbs::SubtractWord(m, 1), limbs::Words(count, 0)}) {
        EXPECT_EQ(HexOf(byM.Multiply(a, b)),
                  HexOf(limbs::ToBigNum(a) * limbs::ToBigNum(b) % modulus))
            << HexOf(a) << " * " << HexOf(b);
      }
    }
  }
}

}  // namespace
