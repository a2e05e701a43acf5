#pragma once

// A primality test of any number, for the tests' tables of primes and composites. Numbers the
// search could draw go through its own trial division and Miller-Rabin rounds
// (signature/prime_search_internal.h); small ones, which it never draws, are decided by trial
// division alone.

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature::testing {

/// True when `n` is prime, false also for n < 2. Numbers below 65521^2 (just under 2^32) are
/// decided by trial division alone; others take the search's trial division and
/// kMillerRabinRounds rounds, which any composite passes with probability at most
/// ((1 + 2^-64) / 4)^kMillerRabinRounds. Fails only when `random` does.
platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random);

/// IsProbablePrime, and also false for n = 1 (mod 65537): such a prime p would leave 65537
/// without an inverse modulo p - 1.
platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random);

}  // namespace signature::testing
