/*
 * Wraps OpenSSL so that keys travel as strings, byte vectors and owning pointers, and a failure
 * comes back as an empty value, null or false. ReadPem turns a file's text into DER, the Decode
 * functions turn DER into a Pkey, and the other functions query a key or the DER itself. The error
 * queue is cleared once the OpenSSL calls are done, so that errors from one check do not show up
 * in a later one.
 */
#include "tests/support/key_reader.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace e2e {

std::optional<PemBlock> ReadPem(std::string_view text) {
  // The BIO reads the caller's bytes in place without copying them, so `text` has to stay alive
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::optional<PemBlock> block;
  if (PEM_read_bio(bio, &name, &headers, &data, &length) == 1) {
    block.emplace();
    block->label = name;
    block->headers = headers;
    block->der.assign(data, data + length);
    // Has to be asked after the block is read and before the BIO is freed. Text ahead of the BEGIN
    // line is skipped by the PEM reader and is not counted.
    block->trailingBytes = BIO_ctrl_pending(bio);
  }
  OPENSSL_free(name);
  OPENSSL_free(headers);
  OPENSSL_free(data);
  BIO_free(bio);
  ERR_clear_error();
  return block;
}

namespace {

// Keeps the key only when the reader stopped exactly at the end of the DER.
Pkey WhenAllRead(EVP_PKEY* key, const unsigned char* end, const std::vector<unsigned char>& der) {
  // Owning the key first means that reset frees a rejected one. If the structure ends at byte 10
  // of a 12-byte DER, `end` is two short and the result is null.
  Pkey result(key);
  if (end != der.data() + der.size()) result.reset();
  ERR_clear_error();
  return result;
}

}  // namespace

Pkey DecodePkcs1PrivateKey(const std::vector<unsigned char>& der) {
  // d2i_PrivateKey moves this pointer past what it parsed, which is how WhenAllRead learns where
  // reading stopped.
  const unsigned char* data = der.data();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(der.size()));
  return WhenAllRead(key, data, der);
}

Pkey DecodeSpkiPublicKey(const std::vector<unsigned char>& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "SubjectPublicKeyInfo", "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  const bool ok = ctx != nullptr && OSSL_DECODER_from_data(ctx, &data, &left) == 1;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  // The decoder lowers `left` to the bytes it did not use, so this is the address where it
  // stopped: 294 bytes with 4 left gives offset 290, and the key is dropped.
  return WhenAllRead(key, der.data() + (der.size() - left), der);
}

Pkey DecodePkcs1PublicKey(const std::vector<unsigned char>& der) {
  const unsigned char* data = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &data, static_cast<long>(der.size()));
  return WhenAllRead(key, data, der);
}

std::vector<unsigned char> EncodePkcs1PublicKey(const EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the buffer, which is ours to free after the copy. A
  // negative length means failure and leaves the vector empty.
  unsigned char* data = nullptr;
  const int length = i2d_PublicKey(key, &data);
  std::vector<unsigned char> der;
  if (length > 0) der.assign(data, data + length);
  OPENSSL_free(data);
  ERR_clear_error();
  return der;
}

std::vector<int> SequenceElementTypes(const std::vector<unsigned char>& der) {
  const unsigned char* data = der.data();
  ASN1_SEQUENCE_ANY* elements =
      d2i_ASN1_SEQUENCE_ANY(nullptr, &data, static_cast<long>(der.size()));
  std::vector<int> types;
  // Elements are listed without descending into them. A two-prime RSAPrivateKey gives nine
  // INTEGERs, while a PKCS #8 wrapper starts with INTEGER, SEQUENCE, OCTET STRING.
  if (elements != nullptr && data == der.data() + der.size()) {
    for (int i = 0; i < sk_ASN1_TYPE_num(elements); ++i) {
      types.push_back(ASN1_TYPE_get(sk_ASN1_TYPE_value(elements, i)));
    }
  }
  sk_ASN1_TYPE_pop_free(elements, ASN1_TYPE_free);
  ERR_clear_error();
  return types;
}

std::string BigNumberHex(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  std::string hex;
  if (EVP_PKEY_get_bn_param(key, param, &bn) == 1) {
    char* text = BN_bn2hex(bn);
    if (text != nullptr) hex = text;
    OPENSSL_free(text);
  }
  BN_free(bn);
  ERR_clear_error();
  return hex;
}

bool PassesKeyCheck(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // Compared with 1 because OpenSSL may report an error as a negative number, which would count as
  // true.
  const bool ok = ctx != nullptr && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

bool SignatureVerifies(EVP_PKEY* privateKey, EVP_PKEY* publicKey) {
  static constexpr unsigned char kMessage[] = "pairforge end-to-end";
  std::vector<unsigned char> signature;
  std::size_t length = 0;
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  // Signing takes two calls: with a null buffer the first only gives the largest possible length,
  // and the second writes the signature and sets the real length, to which the vector is then cut.
  bool ok =
      sign != nullptr &&
      EVP_DigestSignInit_ex(sign, nullptr, "SHA256", nullptr, nullptr, privateKey, nullptr) == 1 &&
      EVP_DigestSign(sign, nullptr, &length, kMessage, sizeof kMessage) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(sign, signature.data(), &length, kMessage, sizeof kMessage) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(sign);

  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  // `ok` carries over from signing, so after a failure there nothing is verified, yet both
  // contexts are still freed.
  ok = ok && verify != nullptr &&
       EVP_DigestVerifyInit_ex(verify, nullptr, "SHA256", nullptr, nullptr, publicKey, nullptr) ==
           1 &&
       EVP_DigestVerify(verify, signature.data(), signature.size(), kMessage, sizeof kMessage) == 1;
  EVP_MD_CTX_free(verify);
  ERR_clear_error();
  return ok;
}

}  // namespace e2e
