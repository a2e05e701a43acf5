#pragma once

// A number's digits in upper-case hex as OpenSSL writes them (whole bytes, zero as "0"), for the
// arithmetic tests' tables and messages on every build and back end.

#include <cstdint>
#include <string>

#include "signature/bignum.h"

namespace signature::testing {

inline std::string HexOf(const BigNum& n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : n.ToBytes()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "0" : out;
}

}  // namespace signature::testing
