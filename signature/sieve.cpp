#include "signature/sieve.h"

#include <array>
#include <limits>

#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature::sieve {

namespace {

__extension__ using U128 = unsigned __int128;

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
    visit(
        Group{product, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)});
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
  constexpr bool Divides(std::uint64_t x) const { return x * inverse <= limit; }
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
static_assert(kDivisibility[1].Divides(9) && !kDivisibility[1].Divides(10), "divisibility by 3");

// How many groups hold the divisors below kTrialDivisionLimit, 65537's included.
std::size_t GroupsUsed() {
  static const std::size_t used = [] {
    std::size_t n = 1;
    while (n < kGroups.size() && Divisor(kGroups[n].first) < kTrialDivisionLimit) ++n;
    return n;
  }();
  return used;
}

// x mod d for any 128-bit x.
std::uint64_t Mod(U128 x, std::uint64_t d) {
  return Remainder(static_cast<std::uint64_t>(x >> 64) % d, static_cast<std::uint64_t>(x), d);
}

// 2^(64k) mod each group's product, for k below a candidate's limb count, so that a residue is
// a sum of products instead of a chain of divisions. Built once per thread and limb count.
const std::vector<std::uint64_t>& LimbWeights(std::size_t limbs) {
  thread_local std::vector<std::uint64_t> weights;
  thread_local std::size_t weightLimbs = 0;
  if (weightLimbs != limbs) {
    weights.resize(GroupsUsed() * limbs);
    for (std::size_t g = 0; g < GroupsUsed(); ++g) {
      std::uint64_t w = 1 % kGroups[g].product;
      for (std::size_t k = 0; k < limbs; ++k) {
        weights[g * limbs + k] = w;
        w = Remainder(w, 0, kGroups[g].product);
      }
    }
    weightLimbs = limbs;
  }
  return weights;
}

// The number with little-endian 64-bit `limbs` modulo group g's product.
std::uint64_t Residue(std::span<const std::uint64_t> limbs, const std::uint64_t* weights,
                      std::uint64_t product) {
  U128 sum = 0;
  for (std::size_t k = 0; k < limbs.size(); ++k) {
    sum += U128{limbs[k]} * weights[k];
    if (k % kFoldLimbs == kFoldLimbs - 1) sum = Mod(sum, product);
  }
  return Mod(sum, product);
}

}  // namespace

std::span<const std::uint32_t> SmallPrimes() { return kSmallPrimes; }

std::uint64_t Remainder(std::uint64_t high, std::uint64_t low, std::uint64_t divisor) {
#if defined(__x86_64__)
  // The compiler would call a library routine for the 128-bit remainder (__umodti3, far slower
  // in MinGW's runtime than in glibc's); high < divisor keeps divq from overflowing.
  std::uint64_t quotient, remainder;
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(divisor) : "cc");
  (void)quotient;
  return remainder;
#else
  return static_cast<std::uint64_t>(((U128{high} << 64) | low) % divisor);
#endif
}

// A candidate that passes, which is what the accepted prime does, always runs through every
// group, so its running time does not depend on its value.
Verdict TrialDivide(std::span<const std::uint64_t> limbs) {
  const std::vector<std::uint64_t>& weights = LimbWeights(limbs.size());
  Verdict verdict = Verdict::kPass;
  for (std::size_t g = 0; g < GroupsUsed(); ++g) {
    const Group& group = kGroups[g];
    const std::uint64_t r = Residue(limbs, &weights[g * limbs.size()], group.product);
    for (std::uint32_t i = group.first; i < group.first + group.count; ++i) {
      if (kDivisibility[i].Divides(r)) return Verdict::kComposite;
    }
    // r > 0 here, so r - 1 is the number minus one modulo the product.
    if (g == 0 && kDivisibility[0].Divides(r - 1)) verdict = Verdict::kOneMod65537;
  }
  return verdict;
}

void ToLimbs(std::span<const std::uint8_t> bigEndian, SecretWords& limbs) {
  limbs.assign((bigEndian.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bigEndian.size(); ++i) {
    const std::size_t bit = 8 * (bigEndian.size() - 1 - i);
    limbs[bit / 64] |= std::uint64_t{bigEndian[i]} << (bit % 64);
  }
}

}  // namespace signature::sieve
