#include "signature/sieve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signature/bignum.h"
#include "signature/limbs.h"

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
      {"divisor with its top bit set, high just below it", kMax - 2, kMax, kMax - 1},
      {"divisor 2^63 + 1, low all ones", std::uint64_t{1} << 63, kMax,
       (std::uint64_t{1} << 63) + 1},
      {"divisor 3, remainder 2", 2, kMax, 3},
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
  signature::limbs::Words limbs;
  auto verdict = [&](const BigNum& n) {
    signature::limbs::FromBytes(n.ToBytes(), limbs);
    return signature::sieve::TrialDivide(limbs);
  };
  EXPECT_EQ(verdict(mersenne), signature::sieve::Sieved::kPass);
  // Every prime below the limit, then past it to the end of the last group, and none beyond.
  const std::uint32_t largest = signature::sieve::LargestDivisor();
  if (signature::sieve::kTrialDivisionLimit == 16384) {
    EXPECT_EQ(largest, 16421u);  // the last group: 16381, 16411, 16417, 16421
  } else if (signature::sieve::kTrialDivisionLimit == 65536) {
    EXPECT_EQ(largest, 65521u);  // the table's last prime
  }
  for (std::uint32_t p : primes) {
    const auto want =
        p <= largest ? signature::sieve::Sieved::kDivisible : signature::sieve::Sieved::kPass;
    ASSERT_EQ(verdict(mersenne * BigNum::FromWord(p)), want) << p;
    if (p > largest) break;
  }
  EXPECT_EQ(verdict(mersenne * BigNum::FromWord(65537)), signature::sieve::Sieved::kDivisible);
}

// Primes that the search must not take, beside ones it takes: 1 modulo 65537, or with n - 1
// divisible by 2^32, so that Miller-Rabin's squarings could run past kMaxTwoAdicity.
TEST(Sieve, RefusesPrimesOneModuloSixtyFiveFiveThreeSevenOrTwoToTheThirtyTwo) {
  struct Case {
    const char* name;
    const char* hex;
    signature::sieve::Sieved verdict;
  };
  const std::vector<Case> cases = {
      {"1024-bit prime 1 mod 65537",
       "8000134D751224756B34B43E6D29A459F5969964F3262E5666EA9255BC6AE96AA2606BAC1D37250B8240E099"
       "40255018FEE26D2C9812BB60140AE91AC8C8A411BBF4DD5E899D9A2C6402B311EACF0E34369E7267AA0C3C40"
       "578BC5B05A5920A673A682DD338F1055C594C3B5C3581D5207811A03C5DD80BF1666AB67CCF503EB",
       signature::sieve::Sieved::kRefused},
      {"prime k 2^64 + 1", "01000000000000000000000000000000000B0000000000000001",
       signature::sieve::Sieved::kRefused},
      {"2^224 - 2^96 + 1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
       signature::sieve::Sieved::kRefused},
      {"prime k 2^63 + 1", "0100000000000000000000000000000000528000000000000001",
       signature::sieve::Sieved::kRefused},
      {"prime k 2^32 + 1", "0100000000000000000000000000000000000000009300000001",
       signature::sieve::Sieved::kRefused},
      {"prime k 2^31 + 1", "0100000000000000000000000000000000000000000980000001",
       signature::sieve::Sieved::kPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = c.hex;
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    signature::limbs::Words limbs;
    signature::limbs::FromBytes(bytes, limbs);
    EXPECT_EQ(signature::sieve::TrialDivide(limbs), c.verdict);
  }
}

}  // namespace
