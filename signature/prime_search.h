#pragma once

// Miller-Rabin and the search for random primes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature {

/// Miller-Rabin rounds, each with its own random base, that a prime candidate must pass.
inline constexpr int kMillerRabinRounds = 7;

/// True when `n` is prime, false also for n < 2: trial division by the small primes, then
/// kMillerRabinRounds rounds with random bases. Numbers below 65521^2 (just under 2^32) are
/// decided by trial division alone. Any composite passes with probability at most
/// 4^-kMillerRabinRounds; the random candidates RandomPrime draws, far less (see
/// prime_search.cpp). Fails only when `random` does.
platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random);

/// IsProbablePrime, and also false for n ≡ 1 (mod 65537): such a prime p would leave 65537
/// without an inverse modulo p - 1.
platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random);

/// A random suitable prime of exactly `bits` bits with its two top bits set (so that the
/// product of two such primes has exactly the sum of their sizes). Every candidate is a fresh
/// draw from `random`, so every such prime is equally likely. Requires bits >= 32.
platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random);

/// One random suitable prime for each size in `sizes`, as RandomPrime makes them, in the order
/// found: with equal sizes, the first prime found comes first.
platform::Result<std::vector<BigNum>> SearchPrimes(std::span<const std::size_t> sizes,
                                                   const RandomFill& random);

/// A fresh random candidate of exactly `bits` bits, the top two set, odd, drawn anew until one
/// passes trial division (bits >= 32).
platform::Result<BigNum> DrawCandidate(std::size_t bits, const RandomFill& random);

/// A uniform random number in [2, n-2], for n > 4: a Miller-Rabin base or a test message.
platform::Result<BigNum> RandomBase(const BigNum& n, const RandomFill& random);

/// How many full-length modular exponentiations modulo a prime or a prime candidate this thread
/// has run (Miller-Rabin bases and the CRT halves of CheckKeyPair), to measure the search.
std::uint64_t ModExpCount();

/// Adds `count` exponentiations run elsewhere to ModExpCount.
void CountModExps(std::uint64_t count);

}  // namespace signature
