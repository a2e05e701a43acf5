#include "signature/prime_search.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "signature/prime_search_internal.h"
#include "signature/sieve.h"
#include "tests/support/seeded_fill.h"

namespace {

using signature::BigNum;
using signature::RandomFill;

BigNum PowerOfTwo(std::size_t exponent) {
  BigNum n;
  n.SetBit(exponent);
  return n;
}

// 2^bits - 1, odd.
BigNum AllOnes(std::size_t bits) { return PowerOfTwo(bits) - BigNum::FromWord(1); }

// n - 1 = d 2^s is found whatever s is: within the lowest word, at and across word boundaries,
// and far up, with a d of one word or many.
TEST(Prepare, SplitsNMinusOneIntoOddDAndPowerOfTwo) {
  struct Case {
    const char* name;
    BigNum d;
    std::size_t s;
  };
  std::vector<Case> cases;
  cases.push_back({"d = 3, s = 1", BigNum::FromWord(3), 1});
  cases.push_back({"one-word d, s = 5", BigNum::FromWord(0xF00D0000000000F1), 5});
  for (std::size_t s : {1u, 62u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    cases.push_back({"d = 2^521 - 1", AllOnes(521), s});
  }
  cases.push_back({"d = 1, n = 2^1000 + 1", BigNum::FromWord(1), 1000});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", s = " + std::to_string(c.s));
    BigNum n = c.d * PowerOfTwo(c.s) + BigNum::FromWord(1);
    const std::size_t maxS = n.BitLength() - 1;
    const std::size_t bits = n.BitLength();
    const signature::Candidate candidate = signature::Prepare(std::move(n), bits, maxS);
    EXPECT_EQ(candidate.s, c.s);
    EXPECT_TRUE(candidate.d == c.d);
    EXPECT_EQ(candidate.maxS, maxS);
  }
}

// A source that gives the same byte everywhere and keeps the size of every draw.
RandomFill StuckAt(std::uint8_t byte, std::vector<std::size_t>& sizes) {
  return [byte, &sizes](std::span<std::uint8_t> out) -> platform::Result<> {
    sizes.push_back(out.size());
    for (auto& b : out) b = byte;
    return {};
  };
}

// The base's two ends come from the source's two extremes, and each base is one draw whose size
// depends on n's width alone.
TEST(RandomBase, SpansTwoToNMinusTwoInOneDrawOfFixedSize) {
  for (const BigNum& n :
       {AllOnes(521), AllOnes(521) * BigNum::FromWord(3), PowerOfTwo(1023) + BigNum::FromWord(1)}) {
    const std::size_t width = (n.BitLength() + 7) / 8;
    SCOPED_TRACE(n.BitLength());
    const signature::Candidate c = signature::Prepare(n.Clone(), n.BitLength(), n.BitLength() - 1);
    std::vector<std::size_t> sizes;
    const auto low = signature::RandomBase(c, StuckAt(0x00, sizes));
    ASSERT_TRUE(low.has_value());
    EXPECT_TRUE(*low == BigNum::FromWord(2));
    const auto high = signature::RandomBase(c, StuckAt(0xFF, sizes));
    ASSERT_TRUE(high.has_value());
    EXPECT_TRUE(*high == n - BigNum::FromWord(2));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{width + 8, width + 8}));
  }
}

// For a small n every base of the range comes up, and none outside it.
TEST(RandomBase, StaysInRangeAndReachesEveryBase) {
  const BigNum n = BigNum::FromWord(11);
  const signature::Candidate c = signature::Prepare(n.Clone(), n.BitLength(), n.BitLength() - 1);
  const RandomFill random = signature::testing::SeededFill(5);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    const auto base = signature::RandomBase(c, random);
    ASSERT_TRUE(base.has_value());
    ASSERT_TRUE(*base >= BigNum::FromWord(2) && *base <= BigNum::FromWord(9));
    seen.insert(base->ModWord(1000));
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
