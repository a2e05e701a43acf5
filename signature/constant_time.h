#pragma once

// Masks for code that must not branch on or index by a secret: all ones for true, zero for
// false, made by arithmetic alone. A mask becomes a bool only through Declassify
// (signature/declassify.h), where its value is public.

#include <cstddef>
#include <cstdint>

#include "signature/bignum.h"
#include "signature/secret.h"

namespace signature::ct {

/// x == 0.
inline std::uint64_t IsZero(std::uint64_t x) { return 0 - (((x - 1) & ~x) >> 63); }

/// a < b, for a, b < 2^63.
inline std::uint64_t Below(std::uint64_t a, std::uint64_t b) { return 0 - ((a - b) >> 63); }

/// Whether the digits of x, written in exactly digits.size() bytes, are `digits`: every byte is
/// compared. x must fit in that width.
inline std::uint64_t Equal(const BigNum& x, const SecretBytes& digits) {
  const SecretBytes mine = x.ToBytes(digits.size());
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) difference |= mine[i] ^ digits[i];
  return IsZero(difference);
}

/// a == b, both below 2^(8 width).
inline std::uint64_t Equal(const BigNum& a, const BigNum& b, std::size_t width) {
  return Equal(a, b.ToBytes(width));
}

/// a < b, both below 2^(8 width): the first differing byte, from the top, decides.
inline std::uint64_t Less(const BigNum& a, const BigNum& b, std::size_t width) {
  const SecretBytes x = a.ToBytes(width);
  const SecretBytes y = b.ToBytes(width);
  std::uint64_t less = 0;
  std::uint64_t equalSoFar = ~std::uint64_t{0};
  for (std::size_t i = 0; i < width; ++i) {
    less |= equalSoFar & Below(x[i], y[i]);
    equalSoFar &= IsZero(std::uint64_t{x[i]} ^ y[i]);
  }
  return less;
}

}  // namespace signature::ct
