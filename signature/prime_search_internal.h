#pragma once

// The prime search's parts, for what tests and measures them (tests/support/primality.h, the
// benchmark); key generation uses signature/prime_search.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/limbs.h"
#include "signature/prime_search.h"
#include "signature/rsa_params.h"

namespace signature {

/// A candidate under Miller-Rabin: n - 1 = d 2^s with d odd, and what the squarings compare
/// with. s is as secret as n: code only ever masks with it.
struct Candidate {
  BigNum n;
  std::size_t bits = 0;  ///< public: n's bit length, which its draw fixed
  BigNum d;
  std::uint64_t s = 0;
  std::size_t maxS = 0;  ///< public: s is at most this, and a prime takes maxS - 1 squarings
  Montgomery mont;
  SecretBytes oneMont;     ///< the digits of 1's Montgomery form, as wide as n
  BigNum minusOneMont;     ///< n - 1's Montgomery form, which every squaring is compared with
  limbs::Words baseRange;  ///< n - 3 in n's words, the count of bases in [2, n - 2]
};

/// The candidate n, an odd number > 4 of `bits` bits whose n - 1 holds 2 at most maxS times:
/// the search's candidates at most sieve::kMaxTwoAdicity, any number at most bits - 1. Both
/// counts are public; neither is read from n.
Candidate Prepare(BigNum n, std::size_t bits, std::size_t maxS);

/// A random Miller-Rabin base for c in [2, n - 2], from one draw of a size that does not depend
/// on n.
platform::Result<BigNum> RandomBase(const Candidate& c, const RandomFill& random);

/// One round with a fresh random base: true when the candidate passes it.
platform::Result<bool> Round(const Candidate& c, const RandomFill& random);

/// The remaining `rounds` rounds of a candidate, two at a time: two bases of one candidate are
/// as good a pair for ModExp2 as two candidates.
platform::Result<bool> LaterRounds(const Candidate& c, int rounds, const RandomFill& random);

/// A fresh random candidate of exactly `bits` bits, the top two set, odd, drawn anew until one
/// passes trial division (bits >= 32), each draw taken from `budget`.
platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random,
                                       CandidateBudget& budget);

/// The search's step: a fresh candidate of bits[k] bits for each lane k, each with a random
/// base, drawn lane 0 first, and their first rounds taken together (ModExp2), since most
/// candidates fail there. Gives the lanes' candidates that pass it.
using Lanes = std::array<std::optional<Candidate>, 2>;
platform::Result<Lanes> FirstRounds(const std::array<std::size_t, 2>& bits,
                                    const RandomFill& random, CandidateBudget& budget);

/// How many full-length modular exponentiations modulo a prime candidate this thread has run:
/// the Miller-Rabin rounds, to measure the search. (A key's check adds two more of its own.)
std::uint64_t ModExpCount();

}  // namespace signature
