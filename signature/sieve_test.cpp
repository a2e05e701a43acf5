#include "signature/sieve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "signature/bignum.h"

namespace {

using signature::BigNum;
using signature::sieve::Reciprocal;

// (high * 2^64 + low) mod d by shifts and subtractions alone, to judge the reciprocal.
std::uint64_t SlowRemainder(std::uint64_t high, std::uint64_t low, std::uint64_t d) {
  std::uint64_t r = high % d;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (r >> 63) != 0;
    r = (r << 1) | ((low >> bit) & 1);
    if (carry || r >= d) r -= d;
  }
  return r;
}

TEST(Sieve, RemainderOf128Bits) {
  struct Case {
    const char* name;
    std::uint64_t high, low, divisor;
  };
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::vector<Case> cases = {
      {"zero", 0, 0, 3},
      {"low word only", 0, kMax, 65521},
      {"high just below the divisor", 65520, kMax, 65521},
      {"largest group product", (std::uint64_t{1} << 58) - 2, kMax, (std::uint64_t{1} << 58) - 1},
      {"divisor 2^64 - 1", kMax - 1, kMax, kMax},
      {"divisor of 63 bits, exact multiple", 1, 0, std::uint64_t{1} << 63},
      {"divisor 1", 0, 12345, 1},
      {"mixed bits", 0x0123456789ABCDEF % 1000003, 0xFEDCBA9876543210, 1000003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reciprocal(c.divisor).Remainder(c.high, c.low),
              SlowRemainder(c.high, c.low, c.divisor));
  }
}

// Every divisor in use is found, in whichever group it sits: multiples of a prime with no small
// factor by each of them. (A prime 1 mod 65537 is in the primality table.)
TEST(Sieve, TrialDivisionFindsEveryTablePrimeAndSixtyFiveFiveThreeSeven) {
  const auto primes = signature::sieve::SmallPrimes();
  ASSERT_EQ(primes.size(), 6541u);  // odd primes below 2^16
  EXPECT_EQ(primes.front(), 3u);
  EXPECT_EQ(primes.back(), 65521u);

  // 2^521 - 1 is prime: it and its multiples by table primes reach every group.
  signature::SecretBytes bytes(66, 0xFF);
  bytes[0] = 0x01;
  const BigNum mersenne = BigNum::FromBytes(bytes);
  signature::sieve::SecretWords limbs;
  auto verdict = [&](const BigNum& n) {
    signature::sieve::ToLimbs(n.ToBytes(), limbs);
    return signature::sieve::TrialDivide(limbs);
  };
  EXPECT_EQ(verdict(mersenne), signature::sieve::Sieved::kPass);
  for (std::uint32_t p : primes) {
    if (p >= signature::sieve::kTrialDivisionLimit) break;
    ASSERT_EQ(verdict(mersenne * BigNum::FromWord(p)), signature::sieve::Sieved::kDivisible) << p;
  }
  EXPECT_EQ(verdict(mersenne * BigNum::FromWord(65537)), signature::sieve::Sieved::kDivisible);
}

}  // namespace
