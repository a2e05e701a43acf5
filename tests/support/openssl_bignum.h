#pragma once

// Helpers shared by the signature tests that have OpenSSL: its numbers as the independent
// reference.

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "signature/bignum.h"
#include "signature/rsa.h"
#include "tests/support/seeded_fill.h"

namespace signature::testing {

/// Frees an OpenSSL object with its own free function.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

inline Bn ToBn(const BigNum& n) {
  const auto bytes = n.ToBytes();
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

inline BigNum FromBn(const BIGNUM* bn) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  return BigNum::FromBytes(bytes);
}

inline std::string HexOf(const BIGNUM* bn) {
  char* text = BN_bn2hex(bn);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

/// 2^exponent + addend, for Mersenne and Fermat numbers.
inline Bn PowerOfTwoPlus(int exponent, long addend) {
  Bn bn(BN_new());
  BN_set_bit(bn.get(), exponent);
  if (addend >= 0) {
    BN_add_word(bn.get(), static_cast<BN_ULONG>(addend));
  } else {
    BN_sub_word(bn.get(), static_cast<BN_ULONG>(-addend));
  }
  return bn;
}

}  // namespace signature::testing
