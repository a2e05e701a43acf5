#pragma once

// Helpers shared by the signature tests: OpenSSL numbers as the independent reference, and a
// reproducible random source.

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "signature/bignum.h"
#include "signature/rsa.h"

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

/// Reproducible randomness: a failure can be replayed from its seed, and checking a key's shape
/// needs no cryptographic quality. The budget, far above what one key takes, turns a generator
/// that never finds an acceptable key into a failure instead of a hang.
inline constexpr int kDrawBudget = 20000;

inline RandomFill SeededFill(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  auto draws = std::make_shared<int>(0);
  return [engine, draws](std::span<std::uint8_t> out) -> platform::Result<> {
    if (++*draws > kDrawBudget) return platform::Fail("test: random draw budget used up");
    for (auto& byte : out) byte = static_cast<std::uint8_t>((*engine)());
    return {};
  };
}

}  // namespace signature::testing
