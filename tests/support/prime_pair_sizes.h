#pragma once

// The sizes that the prime search makes its pairs in, on and off byte and word boundaries, for
// both primes of a search, with one judge of each prime: OpenSSL where a test has it
// (signature/rsa_test.cpp), the search's own test with another seed where it has not
// (tests/known_answers), so that the cross build is judged too.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "signature/bignum.h"
#include "signature/prime_search.h"
#include "signature/rsa_params.h"

namespace signature::testing {

/// Whether `prime`, which the search made for `bits` bits, has exactly that many with its top
/// two set, and is a prime that a key may take (not 1 modulo 65537).
using PrimeJudge = std::function<::testing::AssertionResult(const BigNum& prime, std::size_t bits)>;

/// Searches a pair of primes of every size of the table from `random`, and judges each.
inline void ExpectPrimePairsOfEverySize(const RandomFill& random, const PrimeJudge& judge) {
  for (std::size_t bits : {32u, 33u, 39u, 63u, 64u, 65u, 71u, 512u, 513u, 1024u}) {
    SCOPED_TRACE(bits);
    CandidateBudget budget(bits + 1);
    const auto primes = SearchPrimePair(bits, bits + 1, random, budget);
    ASSERT_TRUE(primes.has_value()) << primes.error().message;
    EXPECT_TRUE(judge(primes->first, bits));
    EXPECT_TRUE(judge(primes->second, bits + 1));
  }
}

}  // namespace signature::testing
