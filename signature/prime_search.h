#pragma once

// The search for a key's two random primes.

#include <cstddef>

#include "platform/error.h"
#include "signature/bignum.h"
#include "signature/rsa_params.h"

namespace signature {

/// Miller-Rabin rounds, each with its own random base, that a prime candidate must pass.
inline constexpr int kMillerRabinRounds = 7;

/// How many candidates a key's search may draw for each bit of its larger prime: 32768 for a
/// 2048-bit key. A candidate is every fresh random number, whether trial division drops it or
/// not, so the bound means the same with every back end. An odd number of k bits with its top
/// two bits set is a suitable prime with probability about 2 / (k ln 2), 1/355 for k = 1024:
/// 32 k draws hold about 92 primes on average. A search that ends without its two has drawn at
/// most three (only the step that completes the pair can drop one, from the lane beside it,
/// and only the step that exhausts the budget can lose one), which a healthy source does with
/// probability below 2^-116 for every k >= 512 (binomial tail). The bound of FIPS 186-5 A.1.3,
/// 5 k draws per prime, would fail about one key in a million.
inline constexpr std::size_t kCandidatesPerBit = 32;

/// The candidates a key's search may still draw.
class CandidateBudget {
 public:
  /// kCandidatesPerBit for each bit of a key's larger prime, of `bits` bits.
  explicit CandidateBudget(std::size_t bits) : total_(kCandidatesPerBit * bits), left_(total_) {}
  /// Takes one candidate, or fails with "rsa: no prime pair found in <total> candidates": the
  /// random source is stuck or broken.
  platform::Result<> Take();

 private:
  std::size_t total_;
  std::size_t left_;
};

/// The two primes of a key, in the order the key names them.
struct PrimePair {
  BigNum first;
  BigNum second;
};

/// A random prime of `firstBits` bits and one of `secondBits` bits (both >= 32), each with its
/// two top bits set, so that their product has exactly firstBits + secondBits bits, and none
/// 1 modulo 65537, which would leave 65537 without an inverse modulo p - 1, or 1 modulo 2^32
/// (see sieve::kMaxTwoAdicity). Every candidate is a fresh draw from `random`, so every such
/// prime is equally likely. With equal sizes the first prime found comes first. Each candidate
/// is taken from `budget`, which a key's every search shares, so that a stuck source ends the
/// key's generation with the budget's error. No branch, address or division of our code, here
/// or in the key made from the primes, depends on a prime's digits (tests/constant_time checks
/// the branches and addresses with memcheck, and the object code for divisions): what trial
/// division and the rounds decide of a candidate becomes public only once it is dropped or
/// kept. With OpenSSL, the exponentiations and Montgomery products are its constant-time ones,
/// on contexts set up without its BN_MONT_CTX_set (see Montgomery); its routines named in
/// tests/constant_time/openssl.supp still look at a number's length: they trim a result to its
/// count of words, a loop that stops at the first non-zero top word and so tells whether that
/// word is zero (for one number in 2^64), or compare a length with a width. With libgcrypt,
/// which promises no constant time, the exponentiations (a sliding window), the squarings and
/// the conversions to and from bytes branch on the digits.
platform::Result<PrimePair> SearchPrimePair(std::size_t firstBits, std::size_t secondBits,
                                            const RandomFill& random, CandidateBudget& budget);

}  // namespace signature
