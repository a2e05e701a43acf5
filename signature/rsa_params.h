#pragma once

// What every part of key generation shares: the public exponent, and where the randomness
// comes from.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/error.h"

namespace signature {

/// The public exponent of every key made here.
inline constexpr std::uint64_t kPublicExponent = 65537;

/// Where key generation takes its randomness: a cryptographically secure source that fills the
/// whole span or fails.
using RandomFill = std::function<platform::Result<>(std::span<std::uint8_t>)>;

}  // namespace signature
