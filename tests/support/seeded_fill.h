#pragma once

// A reproducible random source for the signature tests, on every build.

#include <cstdint>
#include <memory>
#include <random>
#include <span>

#include "signature/rsa_params.h"

namespace signature::testing {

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
