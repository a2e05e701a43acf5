#pragma once

// Between the prime search and what tests and measures it; key generation uses
// signature/prime_search.h. The primality test of any number and the search for one prime
// (primality.cpp) are a library of their own, pf_primality, which only the tests and the
// benchmark link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/prime_search.h"
#include "signature/rsa_params.h"

namespace signature {

/// A candidate under Miller-Rabin: n - 1 = d 2^s with d odd, and what the squarings compare
/// with in Montgomery form.
struct Candidate {
  BigNum n;
  BigNum nMinusOne;
  BigNum d;
  std::size_t s = 0;
  Montgomery mont;
  BigNum minusOneMont;
};

/// The candidate n, an odd number > 4.
Candidate Prepare(BigNum n);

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

// pf_primality: -------------------------------------------------------------------------------

/// True when `n` is prime, false also for n < 2: trial division by the small primes, then
/// kMillerRabinRounds rounds with random bases. Numbers below 65521^2 (just under 2^32) are
/// decided by trial division alone. Any composite passes with probability at most
/// 4^-kMillerRabinRounds; the random candidates of the search, far less (see primality.cpp).
/// Fails only when `random` does.
platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random);

/// IsProbablePrime, and also false for n ≡ 1 (mod 65537): such a prime p would leave 65537
/// without an inverse modulo p - 1.
platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random);

/// One prime as SearchPrimePair makes them, of exactly `bits` bits (>= 32), with both lanes
/// looking for it.
platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random);

}  // namespace signature
