#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/error.h"
#include "signature/bignum.h"

namespace signature {

/// Where key generation takes its randomness: a cryptographically secure source that fills the
/// whole span or fails.
using RandomFill = std::function<platform::Result<>(std::span<std::uint8_t>)>;

/// The public exponent of every key made here.
inline constexpr std::uint64_t kPublicExponent = 65537;

/// The smallest modulus size GenerateRSAKey accepts, in bits.
inline constexpr int kMinKeyBits = 1024;

/// Miller-Rabin rounds, each with its own random base, that a prime candidate must pass.
inline constexpr int kMillerRabinRounds = 7;

struct PublicKey {
  BigNum n;
  BigNum e;
};

/// A two-prime RSA private key with its public half. p is the first prime drawn, q the second.
struct PrivateKey {
  PublicKey pub;
  BigNum d;     ///< e^-1 mod (p-1)(q-1)
  BigNum p;     ///< prime1
  BigNum q;     ///< prime2
  BigNum dp;    ///< d mod (p-1)
  BigNum dq;    ///< d mod (q-1)
  BigNum qinv;  ///< q^-1 mod p
};

/// True when `n` is prime, false also for n < 2: trial division by the small primes, then
/// kMillerRabinRounds rounds with random bases. Numbers below 2^64 with no factor below the
/// largest small prime squared are decided by trial division alone. Any composite passes with
/// probability at most 4^-kMillerRabinRounds; the random candidates RandomPrime draws, far
/// less (see rsa.cpp). Fails only when `random` does.
platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random);

/// IsProbablePrime, and also false for n ≡ 1 (mod 65537): such a prime p would leave 65537
/// without an inverse modulo p - 1.
platform::Result<bool> IsSuitablePrime(const BigNum& n, const RandomFill& random);

/// A random suitable prime of exactly `bits` bits with its two top bits set (so that the
/// product of two such primes has exactly the sum of their sizes). Every candidate is a fresh
/// draw from `random`, so every such prime is equally likely. Requires bits >= 32.
platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random);

/// Checks that `key` works: one private operation through the CRT values, undone with the
/// public exponent, must give back a random message. An error says that it does not.
platform::Result<> CheckKeyPair(const PrivateKey& key, const RandomFill& random);

/// A new key whose modulus has exactly `bits` bits: prime1 of bits/2 bits, prime2 of the rest,
/// public exponent 65537, d taken modulo (p-1)(q-1). Sets of primes that are equal, miss the
/// size or admit no inverse of 65537 are drawn anew. The finished key passes CheckKeyPair, or
/// the call fails with its error.
platform::Result<PrivateKey> GenerateRSAKey(int bits, const RandomFill& random);

/// How many full-length modular exponentiations modulo a prime or a prime candidate this thread
/// has run (Miller-Rabin bases and the CRT halves of CheckKeyPair), to measure the search.
std::uint64_t ModExpCount();

}  // namespace signature
