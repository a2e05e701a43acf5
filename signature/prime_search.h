#pragma once

// The search for a key's two random primes, and the random numbers it draws.

#include <cstddef>

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature {

/// Miller-Rabin rounds, each with its own random base, that a prime candidate must pass.
inline constexpr int kMillerRabinRounds = 7;

/// The two primes of a key, in the order the key names them.
struct PrimePair {
  BigNum first;
  BigNum second;
};

/// A random prime of `firstBits` bits and one of `secondBits` bits (both >= 32), each with its
/// two top bits set, so that their product has exactly firstBits + secondBits bits, and none
/// 1 modulo 65537, which would leave 65537 without an inverse modulo p - 1. Every candidate is
/// a fresh draw from `random`, so every such prime is equally likely. With equal sizes the
/// first prime found comes first.
platform::Result<PrimePair> SearchPrimePair(std::size_t firstBits, std::size_t secondBits,
                                            const RandomFill& random);

/// A uniform random number in [2, n-2], for n > 4: a Miller-Rabin base or a test message.
platform::Result<BigNum> RandomBase(const BigNum& n, const RandomFill& random);

}  // namespace signature
