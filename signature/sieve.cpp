#include "signature/sieve.h"

#include <array>
#include <limits>

#include "signature/bignum.h"
#include "signature/declassify.h"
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

// Products of consecutive divisors stay below 2^58, so that the sum of up to 64 products of a
// 64-bit limb with a residue fits in 128 bits (see Residue).
constexpr std::uint64_t kGroupBound = std::uint64_t{1} << 58;
constexpr std::size_t kFoldLimbs = 64;

struct Group {
  std::uint64_t product;
  Reciprocal reciprocal;  // of product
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
    visit(Group{product, Reciprocal(product), static_cast<std::uint32_t>(first),
                static_cast<std::uint32_t>(end - first)});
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
    std::uint64_t inverse = d;  // right in the low 3 bits; each step doubles that
    for (int step = 0; step < 5; ++step) inverse *= 2 - d * inverse;
    tests[i] = {inverse, std::numeric_limits<std::uint64_t>::max() / d};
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

// The number with little-endian 64-bit `limbs` modulo group g's product.
std::uint64_t Residue(std::span<const std::uint64_t> limbs, const std::uint64_t* weights,
                      const Group& group) {
  U128 sum = 0;
  for (std::size_t k = 0; k < limbs.size(); ++k) {
    sum += U128{limbs[k]} * weights[k];
    if (k % kFoldLimbs == kFoldLimbs - 1) sum = group.reciprocal.Remainder(sum);
  }
  return group.reciprocal.Remainder(sum);
}

// The one place where the sieve's verdict on a candidate becomes public: a candidate it drops
// is never used again, and one that passes shows no more than that. `mask` is all ones or zero.
bool Drops(std::uint64_t mask) { return Declassify(mask) != 0; }

}  // namespace

std::span<const std::uint32_t> SmallPrimes() { return kSmallPrimes; }

// A candidate that passes, which is what the accepted prime does, always runs through every
// group, and nothing but the verdict depends on its value.
Sieved TrialDivide(std::span<const std::uint64_t> limbs) {
  const std::vector<std::uint64_t>& weights = LimbWeights(limbs.size());
  // n - 1 a multiple of 2^64: its low word is 1.
  std::uint64_t refused = ((limbs[0] ^ 1) - 1) & ~(limbs[0] ^ 1);
  refused = 0 - (refused >> 63);
  for (std::size_t g = 0; g < GroupsUsed(); ++g) {
    const Group& group = kGroups[g];
    const std::uint64_t r = Residue(limbs, &weights[g * limbs.size()], group);
    std::uint64_t divisible = 0;
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      divisible |= kDivisibility[i].Divides(r);
    }
    if (Drops(divisible)) return Sieved::kDivisible;
    // r > 0 here, so r - 1 is the number minus one modulo the product.
    if (g == 0) refused |= kDivisibility[0].Divides(r - 1);
  }
  return Drops(refused) ? Sieved::kRefused : Sieved::kPass;
}

void ToLimbs(std::span<const std::uint8_t> bigEndian, SecretWords& limbs) {
  limbs.assign((bigEndian.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bigEndian.size(); ++i) {
    const std::size_t bit = 8 * (bigEndian.size() - 1 - i);
    limbs[bit / 64] |= std::uint64_t{bigEndian[i]} << (bit % 64);
  }
}

}  // namespace signature::sieve
