#pragma once

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature {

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

/// Checks that `key` works: one private operation through the CRT values, undone with the
/// public exponent, must give back a random message. An error says that it does not.
platform::Result<> CheckKeyPair(const PrivateKey& key, const RandomFill& random);

/// A new key whose modulus has exactly `bits` bits: prime1 of bits/2 bits, prime2 of the rest,
/// public exponent 65537, d taken modulo (p-1)(q-1). Sets of primes that are equal, miss the
/// size or admit no inverse of 65537 are drawn anew. The finished key passes CheckKeyPair, or
/// the call fails with its error. A source that yields no two primes in the key's candidate
/// budget (kCandidatesPerBit, far beyond what a healthy one needs) fails it too, with
/// "rsa: no prime pair found in <n> candidates".
platform::Result<PrivateKey> GenerateRSAKey(int bits, const RandomFill& random);

}  // namespace signature
