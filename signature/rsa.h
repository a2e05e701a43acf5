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

/// True when `n` is prime, with an error probability below 2^-100 for a composite; false also
/// for n < 2. Fails only when `random` does.
platform::Result<bool> IsProbablePrime(const BigNum& n, const RandomFill& random);

/// A random prime of exactly `bits` bits with its two top bits set (so that the product of two
/// such primes has exactly the sum of their sizes). Requires bits >= 16.
platform::Result<BigNum> RandomPrime(std::size_t bits, const RandomFill& random);

/// A new key whose modulus has exactly `bits` bits: prime1 of bits/2 bits, prime2 of the rest,
/// public exponent 65537, d taken modulo (p-1)(q-1). Sets of primes that are equal, miss the
/// size or admit no inverse of 65537 are drawn anew.
platform::Result<PrivateKey> GenerateRSAKey(int bits, const RandomFill& random);

}  // namespace signature
