#pragma once

// Reads key files with OpenSSL only, so that what the tool writes is judged by an independent
// implementation of PEM, DER and RSA.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct PemBlock {
  std::string label;
  std::string headers;
  std::vector<unsigned char> der;
  std::size_t trailingBytes = 0;  // left unread after the END line
};

// The first PEM block of `text`, or nothing when OpenSSL finds none.
std::optional<PemBlock> ReadPem(std::string_view text);

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Each reader takes DER holding exactly one RSA key in one structure, and gives null when it
// does not parse as that or bytes are left over.

// An RSAPrivateKey (PKCS #1). OpenSSL may also take other private key structures here, so pair
// this with SequenceElementTypes to tell them apart.
Pkey DecodePkcs1PrivateKey(const std::vector<unsigned char>& der);

// A SubjectPublicKeyInfo holding an RSA key.
Pkey DecodeSpkiPublicKey(const std::vector<unsigned char>& der);

// A bare RSAPublicKey (PKCS #1).
Pkey DecodePkcs1PublicKey(const std::vector<unsigned char>& der);

// `key` as a bare RSAPublicKey; empty when OpenSSL cannot make it.
std::vector<unsigned char> EncodePkcs1PublicKey(const EVP_PKEY* key);

// The ASN.1 types (V_ASN1_INTEGER, V_ASN1_SEQUENCE, ...) of the elements of the SEQUENCE that
// `der` is, in order; empty when it is no single SEQUENCE.
std::vector<int> SequenceElementTypes(const std::vector<unsigned char>& der);

// A big-number parameter (OSSL_PKEY_PARAM_RSA_N, ...) in upper-case hexadecimal; empty when the
// key has none.
std::string BigNumberHex(const EVP_PKEY* key, const char* param);

// OpenSSL's own consistency check of a private key (primes, exponents, modulus).
bool PassesKeyCheck(EVP_PKEY* key);

// Whether a SHA-256 signature made with `privateKey` verifies with `publicKey`.
bool SignatureVerifies(EVP_PKEY* privateKey, EVP_PKEY* publicKey);

}  // namespace e2e
