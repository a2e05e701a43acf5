#pragma once

// Arithmetic on secret numbers held as a fixed count of 64-bit words (limbs), for the steps of
// key generation whose library routines branch on their operands: the key's products, its
// inverses, the key check's reductions, a Miller-Rabin base's scaling and a Montgomery
// context's constants. Every function takes the same instructions for every value of its
// operands: its loops run over the word counts, which the sizes of the key fix, and no branch,
// address or division depends on a word's value. Most run a few times per key; the doublings
// that begin a Montgomery context's R^2, once per candidate that passes trial division.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "signature/bignum.h"
#include "signature/secret.h"

namespace signature::limbs {

/// A number's digits as little-endian 64-bit words, in memory that is wiped when freed.
using Words = std::vector<std::uint64_t, WipingAllocator<std::uint64_t>>;
using View = std::span<const std::uint64_t>;

/// How many words hold a number of `bits` bits.
constexpr std::size_t WordsFor(std::size_t bits) { return (bits + 63) / 64; }

/// Replaces `out` with the number whose big-endian digits are `bigEndian`, in as many words as
/// the bytes fill.
void FromBytes(std::span<const std::uint8_t> bigEndian, Words& out);

/// n in exactly `count` words; n must fit in them.
Words Of(const BigNum& n, std::size_t count);

/// The number whose big-endian digits are bytes[1..], for bytes[0] == 1. The back end skips a
/// number's leading zero bytes, in time that would tell how many; behind the one there are none,
/// and the one is masked off.
BigNum BehindOne(std::span<const std::uint8_t> bytes);

/// The number `x`, made through BehindOne.
BigNum ToBigNum(View x);

/// -d^-1 mod 2^64, for odd d.
constexpr std::uint64_t NegativeInverse(std::uint64_t d) {
  std::uint64_t inverse = d;  // right in the low 3 bits; each step doubles that
  for (int step = 0; step < 5; ++step) inverse *= 2 - d * inverse;
  return 0 - inverse;
}

/// a * b, in a.size() + b.size() words.
Words Multiply(View a, View b);

/// a + b, in one word more than the longer.
Words Add(View a, View b);

/// a + w, in a.size() words; the sum must fit.
Words AddWord(View a, std::uint64_t w);

/// a - w, for a >= w.
Words SubtractWord(View a, std::uint64_t w);

/// x >> shift, in `count` words; the shift is public.
Words ShiftRight(View x, std::size_t shift, std::size_t count);

/// All ones when a < b, else zero; both of one size.
std::uint64_t Less(View a, View b);

/// All ones when a == b, else zero; both of one size.
std::uint64_t Equal(View a, View b);

/// (a - b) mod m, for a, b < m, all of one size.
Words ModSubtract(View a, View b, View m);

/// The inverse of x modulo the odd m > 1, for x < m of m's size, and all ones; or zero in
/// place of the ones when gcd(x, m) != 1. A binary extended Euclid of 2 * 64 m.size() steps,
/// each halving one operand: enough for any x below 2^(64 m.size()).
struct Inverse {
  Words value;
  std::uint64_t exists;
};
Inverse InverseModOdd(View x, View m);

/// The inverse of the public exponent (65537, a prime) modulo m >= 2 of any parity, and all
/// ones; zero in place of the ones when 65537 divides m. With k = -m^-1 mod 65537 (by Fermat,
/// on words), k m + 1 is a multiple of 65537 below 65537 m: the inverse is its exact quotient.
Inverse InverseOfPublicExponent(View m);

/// Where R^2 mod m begins, for R = 2^(64 k) and the odd m > 1 of k words whose top word is not
/// zero: x = 2^(64 k + t) mod m, by doublings from 2^(64 (k - 1)), which is below m, and a
/// count s with t 2^s = 64 k, so that s Montgomery squarings of x (y -> y^2 / R mod m, each of
/// which doubles the power of two beyond R) give R^2 mod m. t is from 16 to 31 for k below 128.
struct SquaringStart {
  Words x;
  std::size_t squarings;
};
SquaringStart StartOfRSquared(View m);

/// What a Montgomery context of such an m holds beside it: n0, -m^-1 mod 2^64, and R^2 mod m.
struct MontgomeryConstants {
  std::uint64_t n0;
  Words rr;
};
MontgomeryConstants MontgomeryOf(View m);

/// Reductions and products modulo one odd m > 1 whose top word is not zero, by Montgomery's
/// method: a multiplication's work where a division would branch on the digits.
class OddModulus {
 public:
  explicit OddModulus(View m);

  /// x mod m, for any x: x 2^(-64 L) mod m by one word of x a step (L, the words of x rounded up
  /// to a multiple of m's), then back up by L / m.size() products with R^2.
  Words Reduce(View x) const;
  /// a b mod m, for a, b < m.
  Words Multiply(View a, View b) const;

 private:
  Words m_;
  MontgomeryConstants constants_;
};

}  // namespace signature::limbs
