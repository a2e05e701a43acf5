#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "signature/rsa.h"

namespace signature {

/// DER of a PKCS #1 RSAPrivateKey (version 0, two primes, in the key's own order of primes).
SecretBytes EncodePrivateKeyDER(const PrivateKey& key);

/// DER of an X.509 SubjectPublicKeyInfo: rsaEncryption with NULL parameters around the PKCS #1
/// RSAPublicKey. Fails for a key without a modulus or exponent. Held in wiping memory like the
/// private key's DER, so that both feed EncodePEM alike without a copy.
platform::Result<SecretBytes> EncodePublicKeyDER(const PublicKey& key);

/// One PEM block without headers: begin line, base64 in lines of 64 characters, end line, each
/// ended by a line feed alone.
SecretBytes EncodePEM(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace signature
