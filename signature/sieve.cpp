#include "signature/sieve.h"

#include <algorithm>
#include <array>
#include <limits>

#include "signature/bignum.h"
#include "signature/declassify.h"
#include "signature/limbs.h"
#include "signature/rsa_params.h"

namespace signature::sieve {

namespace {

constexpr std::size_t CountOddPrimes(std::uint32_t limit) {
  std::size_t count = 0;
  for (std::uint32_t i = 3; i < limit; i += 2) {
    bool prime = true;
    for (std::uint32_t j = 3; j * j <= i && prime; j += 2) prime = i % j != 0;
    count += prime ? 1 : 0;
  }
  return count;
}

constexpr auto kSmallPrimes = [] {
  std::array<bool, kTableLimit> composite{};
  std::array<std::uint32_t, CountOddPrimes(kTableLimit)> primes{};
  std::size_t k = 0;
  for (std::uint32_t i = 3; i < kTableLimit; i += 2) {
    if (composite[i]) continue;
    primes[k++] = i;
    for (std::uint64_t j = std::uint64_t{i} * i; j < kTableLimit; j += 2 * i) composite[j] = true;
  }
  return primes;
}();
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes.back() == 65521, "small prime table");
static_assert(kPublicExponent > kTableLimit, "65537 joins the divisors once, before the table");

// The divisors, in the order they are tried: 65537 (whose other test, n mod 65537 = 1, must
// always run), then the small primes.
constexpr std::size_t kDivisorCount = kSmallPrimes.size() + 1;
constexpr std::uint64_t Divisor(std::size_t i) {
  return i == 0 ? kPublicExponent : kSmallPrimes[i - 1];
}

// Products of consecutive divisors stay below 2^58, so that a sum of up to 32 products of a
// 64-bit limb with a residue, plus one more residue, stays below 2^127 (see Residue).
constexpr std::uint64_t kGroupBound = std::uint64_t{1} << 58;
constexpr std::size_t kFoldLimbs = 32;

struct Group {
  std::uint64_t product;
  std::uint64_t negInverse;  // of product
  Reciprocal reciprocal;     // of product
  std::uint32_t first;
  std::uint32_t count;
};

template <class Visit>
constexpr void ForEachGroup(Visit visit) {
  std::size_t first = 0;
  while (first < kDivisorCount) {
    std::uint64_t product = 1;
    std::size_t end = first;
    while (end < kDivisorCount && product <= (kGroupBound - 1) / Divisor(end)) {
      product *= Divisor(end++);
    }
    visit(Group{product, limbs::NegativeInverse(product), Reciprocal(product),
                static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)});
    first = end;
  }
}

constexpr std::size_t CountGroups() {
  std::size_t count = 0;
  ForEachGroup([&](Group) { ++count; });
  return count;
}

constexpr auto kGroups = [] {
  std::array<Group, CountGroups()> groups{};
  std::size_t k = 0;
  ForEachGroup([&](Group g) { groups[k++] = g; });
  return groups;
}();

// Division-free divisibility by an odd d: x is a multiple of d exactly when x * d^-1 (mod 2^64)
// is at most (2^64 - 1) / d.
struct DivisibilityTest {
  std::uint64_t inverse;
  std::uint64_t limit;
  // All ones when d divides x, else zero: a borrow, not a branch.
  constexpr std::uint64_t Divides(std::uint64_t x) const {
    return static_cast<std::uint64_t>((U128{limit} - x * inverse) >> 64) ^ ~std::uint64_t{0};
  }
};

constexpr auto kDivisibility = [] {
  std::array<DivisibilityTest, kDivisorCount> tests{};
  for (std::size_t i = 0; i < kDivisorCount; ++i) {
    const std::uint64_t d = Divisor(i);
    tests[i] = {0 - limbs::NegativeInverse(d), std::numeric_limits<std::uint64_t>::max() / d};
  }
  return tests;
}();
static_assert(kDivisibility[1].Divides(9) != 0 && kDivisibility[1].Divides(10) == 0,
              "divisibility by 3");

// How many groups hold the divisors below kTrialDivisionLimit, 65537's included.
std::size_t GroupsUsed() {
  static const std::size_t used = [] {
    std::size_t n = 1;
    while (n < kGroups.size() && Divisor(kGroups[n].first) < kTrialDivisionLimit) ++n;
    return n;
  }();
  return used;
}

// 2^(64k) mod each group's product, for k below a candidate's limb count, so that a residue is
// a sum of products instead of a chain of divisions. Built once per thread and limb count.
const std::vector<std::uint64_t>& LimbWeights(std::size_t limbs) {
  thread_local std::vector<std::uint64_t> weights;
  thread_local std::size_t weightLimbs = 0;
  if (weightLimbs != limbs) {
    weights.resize(GroupsUsed() * limbs);
    for (std::size_t g = 0; g < GroupsUsed(); ++g) {
      std::uint64_t w = 1;  // every product is at least 3
      for (std::size_t k = 0; k < limbs; ++k) {
        weights[g * limbs + k] = w;
        w = kGroups[g].reciprocal.Remainder(w, 0);
      }
    }
    weightLimbs = limbs;
  }
  return weights;
}

// A number below 2^64 that is the number with little-endian 64-bit `limbs`, times 2^-64, modulo
// the group's product P: divisible by each of P's primes exactly when the number is. The sum
// of the limbs' products with their weights, T < 2^127, is reduced as Montgomery does, without
// a correction: T + m P for m = -T P^-1 mod 2^64 is a multiple of 2^64 below 2^128, and its top
// word is below 2^63 + P. (Candidates of more than kFoldLimbs limbs fold their sum exactly.)
std::uint64_t Residue(std::span<const std::uint64_t> limbs, const std::uint64_t* weights,
                      const Group& group) {
  U128 sum = 0;
  for (std::size_t start = 0; start < limbs.size(); start += kFoldLimbs) {
    if (start > 0) sum = group.reciprocal.Remainder(sum);
    // Two sums, so that each addition waits for one of half as many.
    U128 even = 0;
    U128 odd = 0;
    const std::size_t end = std::min(limbs.size(), start + kFoldLimbs);
    std::size_t k = start;
    for (; k + 1 < end; k += 2) {
      even += U128{limbs[k]} * weights[k];
      odd += U128{limbs[k + 1]} * weights[k + 1];
    }
    if (k < end) even += U128{limbs[k]} * weights[k];
    sum += even + odd;
  }
  const std::uint64_t m = static_cast<std::uint64_t>(sum) * group.negInverse;
  return static_cast<std::uint64_t>((sum + U128{m} * group.product) >> 64);
}

// 2^-64 mod 65537, what Residue gives for a number that is 1 modulo 65537.
constexpr std::uint64_t kOneMod65537 = [] {
  std::uint64_t r = 1;  // 2^(65536 - 64) = 2^-64, as 2^65536 = 1 modulo the prime 65537
  for (int i = 0; i < 65536 - 64; ++i) r = r * 2 % kPublicExponent;
  return r;
}();

// The one place where the sieve's verdict on a candidate becomes public: a candidate it drops
// is never used again, and one that passes shows no more than that. `mask` is all ones or zero.
bool Drops(std::uint64_t mask) { return Declassify(mask) != 0; }

}  // namespace

std::span<const std::uint32_t> SmallPrimes() { return kSmallPrimes; }

std::uint32_t LargestDivisor() {
  const Group& last = kGroups[GroupsUsed() - 1];
  return static_cast<std::uint32_t>(Divisor(last.first + last.count - 1));
}

// A candidate that passes, which is what the accepted prime does, always runs through every
// group, and nothing but the verdict depends on its value.
Sieved TrialDivide(std::span<const std::uint64_t> limbs) {
  const std::vector<std::uint64_t>& weights = LimbWeights(limbs.size());
  // n - 1 a multiple of 2^(kMaxTwoAdicity + 1): its low bits are 0...01.
  static_assert(kMaxTwoAdicity < 63);
  const std::uint64_t low = (limbs[0] ^ 1) & ((std::uint64_t{1} << (kMaxTwoAdicity + 1)) - 1);
  std::uint64_t refused = 0 - (((low - 1) & ~low) >> 63);
  for (std::size_t g = 0; g < GroupsUsed(); ++g) {
    const Group& group = kGroups[g];
    const std::uint64_t r = Residue(limbs, &weights[g * limbs.size()], group);
    std::uint64_t divisible = 0;
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      divisible |= kDivisibility[i].Divides(r);
    }
    if (Drops(divisible)) return Sieved::kDivisible;
    // r + 65537 - kOneMod65537 is (the number - 1) 2^-64 modulo 65537, and stays positive.
    if (g == 0) refused |= kDivisibility[0].Divides(r + kPublicExponent - kOneMod65537);
  }
  return Drops(refused) ? Sieved::kRefused : Sieved::kPass;
}

}  // namespace signature::sieve
