#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "signature/rsa.h"

namespace signature {

/// The eight integers of a PKCS #1 RSAPrivateKey after its version (modulus, publicExponent,
/// privateExponent, prime1, prime2, exponent1, exponent2, coefficient), each as big-endian
/// digits of one width with zeros in front: the width of the widest, which for a sound key is
/// the modulus. How long each number really is stays hidden in them until the encoder
/// declassifies it.
struct PrivateKeyDigits {
  static constexpr std::size_t kCount = 8;
  std::size_t width = 0;
  SecretBytes bytes;  ///< kCount numbers of `width` bytes, one after the other

  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return std::span(bytes).subspan(i * width, width);
  }
};

PrivateKeyDigits ExportPrivateKey(const PrivateKey& key);

/// DER of a PKCS #1 RSAPrivateKey (version 0, two primes, in the key's own order of primes),
/// with no branch on and no index by the digits but on the lengths the DER itself shows.
SecretBytes EncodePrivateKeyDER(const PrivateKeyDigits& digits);
/// The same from the key itself: ExportPrivateKey, then the above.
SecretBytes EncodePrivateKeyDER(const PrivateKey& key);

/// DER of an X.509 SubjectPublicKeyInfo: rsaEncryption with NULL parameters around the PKCS #1
/// RSAPublicKey. Fails for a key without a modulus or exponent. Held in wiping memory like the
/// private key's DER, so that both feed EncodePEM alike without a copy.
platform::Result<SecretBytes> EncodePublicKeyDER(const PublicKey& key);

/// One PEM block without headers: begin line, base64 in lines of 64 characters, end line, each
/// ended by a line feed alone. The base64 digits are computed, not looked up, so that no
/// address depends on the data.
SecretBytes EncodePEM(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace signature
