/*
 * Checks the key encoders against OpenSSL, which plays two independent parts here: a second
 * encoder whose bytes must equal ours, and a reader that must accept our output. The helpers carry
 * a key's numbers into an EVP_PKEY, have OpenSSL write DER and PEM from it, or take PEM text apart
 * again into label, headers and bytes. Real key pairs come from GeneratedKeys, which the tests
 * share; hand-made numbers cover the length and sign cases that real keys rarely reach. Most
 * helpers report an OpenSSL failure as a test failure and then return an empty value, while the
 * two readers return an empty value alone and leave the verdict to the test.
 */
#include "signature/encoding.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signature/keyutils.h"
#include "signature/rsa.h"
#include "tests/support/openssl_bignum.h"

namespace {

using signature::BigNum;
using signature::kPrivateKeyLabel;
using signature::kPublicKeyLabel;
using signature::PrivateKey;
using signature::PublicKey;
using Bytes = std::vector<std::uint8_t>;

using signature::testing::Bn;
using signature::testing::Deleter;
using signature::testing::HexOf;
using signature::testing::SeededFill;
using signature::testing::ToBn;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using X509Pubkey = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY_free>>;

// Copies any byte container into a plain vector, so that wiping memory and OpenSSL's output
// compare as one type and gtest can print the difference.
template <class Container>
Bytes AsBytes(const Container& c) {
  return Bytes(c.begin(), c.end());
}

std::string AsText(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct GeneratedKey {
  std::string name;
  // Holds all the private numbers and, in `pub`, the public half, so one entry serves both kinds
  // of encoding.
  PrivateKey key;
};

// Made once: generation dominates the run time of these tests.
const std::vector<GeneratedKey>& GeneratedKeys() {
  // The static is filled on the first call, whichever test makes it, and the same keys serve every
  // later call in the process. A key that fails to generate is reported in that first test and
  // left out, so the list can be shorter than the seeds.
  static const std::vector<GeneratedKey> keys = [] {
    std::vector<GeneratedKey> out;
    // Fixed seeds keep the input the same from run to run, and the seed goes into the name that
    // SCOPED_TRACE prints.
    for (std::uint64_t seed : {21u, 22u, 23u}) {
      auto key = signature::GenerateRSAKey(2048, SeededFill(seed));
      EXPECT_TRUE(key.has_value()) << key.error().message;
      if (key) out.push_back({"2048-bit key from seed " + std::to_string(seed), std::move(*key)});
    }
    return out;
  }();
  return keys;
}

// ---------------------------------------------------------------------------------------------
// OpenSSL as the independent encoder and reader

Pkey PkeyFromParams(const ParamBld& bld, int selection) {
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Null tells EVP_PKEY_fromdata to allocate the key. It is still null when an earlier step fails,
  // so the caller then gets an empty Pkey beside the reported failure and has to check for it.
  EVP_PKEY* pkey = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    ADD_FAILURE() << "OpenSSL refused the numbers";
  }
  return Pkey(pkey);
}

// OpenSSL's own key holding exactly our numbers, prime1 = p and prime2 = q.
Pkey OpenSslKey(const PrivateKey& key) {
  const ParamBld bld(OSSL_PARAM_BLD_new());
  const std::pair<const char*, const BigNum*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &key.pub.n},      {OSSL_PKEY_PARAM_RSA_E, &key.pub.e},
      {OSSL_PKEY_PARAM_RSA_D, &key.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qinv},
  };
  std::vector<Bn> keep;  // the builder refers to the numbers until to_param
  for (const auto& [name, value] : parts) {
    keep.push_back(ToBn(*value));
    OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get());
  }
  // The numbers in `keep` are still alive here: locals are destroyed only after the return value
  // is made, and PkeyFromParams has called to_param by then.
  return PkeyFromParams(bld, EVP_PKEY_KEYPAIR);
}

// Builds a key from the modulus and exponent alone, so the public encoding is compared with one
// that never saw private numbers. `n` and `e` are named locals because the builder refers to them
// until PkeyFromParams has run.
Pkey OpenSslPublicKey(const PublicKey& key) {
  const ParamBld bld(OSSL_PARAM_BLD_new());
  const Bn n = ToBn(key.n), e = ToBn(key.e);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  return PkeyFromParams(bld, EVP_PKEY_PUBLIC_KEY);
}

// PKCS #1 RSAPrivateKey, as OpenSSL writes it.
Bytes OpenSslPrivateDer(const EVP_PKEY* pkey) {
  // For an RSA key pair "type-specific" selects the bare PKCS #1 structure; the default for
  // private keys would be a PKCS #8 wrapping, which could never equal our bytes.
  const EncoderCtx ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  // A null pointer asks the encoder to allocate the buffer, which is then ours to release with
  // OPENSSL_free once copied.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    ADD_FAILURE() << "OpenSSL could not encode the private key";
    return {};
  }
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

// SubjectPublicKeyInfo, as OpenSSL writes it.
Bytes OpenSslPublicDer(const EVP_PKEY* pkey) {
  // With null here i2d_PUBKEY allocates the buffer and leaves `data` at its start. Given a buffer
  // of ours it would move the pointer past the written bytes instead.
  unsigned char* data = nullptr;
  const int length = i2d_PUBKEY(pkey, &data);
  if (length <= 0) {
    ADD_FAILURE() << "OpenSSL could not encode the public key";
    return {};
  }
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

// Writes the block through a memory BIO. The empty header argument yields a block without header
// lines, the only form EncodePEM makes. Empty `der` ends in the failure branch, because
// PEM_write_bio counts zero bytes as an error.
std::string OpenSslPem(std::string_view label, const Bytes& der) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio(bio.get(), std::string(label).c_str(), "", der.data(),
                    static_cast<long>(der.size())) <= 0) {
    ADD_FAILURE() << "OpenSSL could not write PEM";
    return {};
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text must be copied out before `bio` is
  // destroyed at the return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

struct Pem {
  std::string label;
  std::string headers;
  Bytes data;
};

// Reads the first PEM block of `text`, or gives nothing when there is none. Text around the block
// goes unnoticed here; ExpectStrictPem is what rules it out. The BIO reads `text` in place, so the
// text has to outlive the call.
std::optional<Pem> OpenSslReadPem(std::string_view text) {
  const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return std::nullopt;
  // Name, header and data are three separate allocations made by PEM_read_bio; they are copied
  // here and released right after.
  Pem pem{name, header, Bytes(data, data + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return pem;
}

// Reads `der` as a PKCS #1 RSAPrivateKey only (no PKCS #8 wrapping), all bytes used.
Pkey OpenSslReadPkcs1Private(const Bytes& der) {
  EVP_PKEY* pkey = nullptr;
  const DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                     EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  // The decoder lowers `left` by what it consumed, so a remainder means bytes after the key. In
  // that case `pkey` may already be set, hence the free below, which does nothing on null.
  if (ctx == nullptr || OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    // Takes the decoder's errors off the thread's queue, so that they are not mistaken for those
    // of a later call.
    ERR_clear_error();
    return nullptr;
  }
  return Pkey(pkey);
}

Bn Param(const EVP_PKEY* pkey, const char* name) {
  // Null makes EVP_PKEY_get_bn_param allocate the number, and the returned Bn owns it.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
  return Bn(bn);
}

// The INTEGERs of a DER SEQUENCE that holds nothing else and fills `der` exactly, in order;
// nothing when the bytes are anything else.
std::optional<std::vector<Bn>> IntegerSequence(const Bytes& der) {
  const unsigned char* p = der.data();
  long length = 0;
  int tag = 0;
  int cls = 0;
  // Moves `p` past the header and returns flag bits: 0x80 for an error, V_ASN1_CONSTRUCTED for a
  // constructed value, and 1 in the lowest bit for indefinite length. Comparing with
  // V_ASN1_CONSTRUCTED exactly therefore also refuses indefinite length, which DER forbids.
  const int got = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
  if ((got & 0x80) != 0 || got != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
      cls != V_ASN1_UNIVERSAL || p + length != der.data() + der.size()) {
    return std::nullopt;
  }
  const unsigned char* end = p + length;
  std::vector<Bn> out;
  while (p < end) {
    // Each call moves `p` past the integer it read, which is what ends the loop.
    const Asn1Integer integer(d2i_ASN1_INTEGER(nullptr, &p, end - p));
    // A negative number comes back as V_ASN1_NEG_INTEGER and is refused. This catches a forgotten
    // zero byte: 128 is 02 02 00 80, while 02 01 80 reads as -128.
    if (integer == nullptr || ASN1_STRING_type(integer.get()) != V_ASN1_INTEGER) {
      ERR_clear_error();
      return std::nullopt;
    }
    out.push_back(Bn(ASN1_INTEGER_to_BN(integer.get(), nullptr)));
  }
  return out;
}

// Begin line, base64 lines of 64 characters with a shorter last one, end line, each ended by
// LF alone, nothing around them.
void ExpectStrictPem(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  ASSERT_FALSE(text.empty());
  // The loop below depends on this. Without a final line feed, find would return npos, `lf + 1`
  // would wrap to 0 and the split would start over without end.
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  // Asks for at least one base64 line, so the block for empty data does not pass here and has its
  // own test.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), begin);
  EXPECT_EQ(lines.back(), end);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The end line has index size - 1, so the last base64 line has size - 2. With 5 lines, `i`
    // runs from 1 to 3 and 3 is the last.
    const bool last = i + 2 == lines.size();
    if (last) {
      EXPECT_TRUE(!line.empty() && line.size() <= 64) << "last base64 line: " << line;
      EXPECT_EQ(line.size() % 4, 0u) << line;
      const std::size_t data = line.find_last_not_of('=');
      // `data + 1` counts the characters before the padding, so at most two '=' may follow. For a
      // line of nothing but '=' find gives npos, the sum wraps to 0 and the check fails for any
      // length of 4 or more.
      EXPECT_GE(data + 1, line.size() - 2) << line;
      EXPECT_EQ(line.substr(0, data + 1).find_first_not_of(alphabet), std::string_view::npos)
          << line;
    } else {
      EXPECT_EQ(line.size(), 64u) << "line " << i;
      EXPECT_EQ(line.find_first_not_of(alphabet), std::string_view::npos) << line;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(KeyEncoding, GeneratedKeysMatchOpenSslEncoders) {
  // An empty list would let the loop pass without comparing a single key.
  ASSERT_FALSE(GeneratedKeys().empty());
  for (const auto& [name, key] : GeneratedKeys()) {
    SCOPED_TRACE(name);
    const Pkey pkey = OpenSslKey(key);
    ASSERT_NE(pkey, nullptr);
    const Bytes wantPrivate = OpenSslPrivateDer(pkey.get());
    const Bytes wantPublic = OpenSslPublicDer(pkey.get());

    const auto privDer = signature::EncodePrivateKeyDER(key);
    EXPECT_EQ(AsBytes(privDer), wantPrivate);
    const auto pubDer = signature::EncodePublicKeyDER(key.pub);
    ASSERT_TRUE(pubDer.has_value()) << pubDer.error().message;
    EXPECT_EQ(AsBytes(*pubDer), wantPublic);

    // Our PEM of our DER against OpenSSL's PEM of its own DER, so the two chains share nothing but
    // the key's numbers.
    EXPECT_EQ(AsText(signature::EncodePEM(kPrivateKeyLabel, privDer)),
              OpenSslPem(kPrivateKeyLabel, wantPrivate));
    EXPECT_EQ(AsText(signature::EncodePEM(kPublicKeyLabel, *pubDer)),
              OpenSslPem(kPublicKeyLabel, wantPublic));
  }
}

// Integers that need a zero byte in front and ones that do not, and sizes on both sides of each
// change in the width of a DER length (short form, then one, two and three length bytes).
TEST(KeyEncoding, HandMadeNumbersMatchOpenSslEncoders) {
  // A number of exactly `size` bytes whose first byte is `top`. With 0x80 or 0xff in front the top
  // bit is set and DER needs a zero byte before it; with 0x7f or 0x01 it does not.
  auto number = [](std::size_t size, std::uint8_t top) {
    Bytes bytes(size, 0x5a);
    if (size != 0) bytes.front() = top;
    return BigNum::FromBytes(bytes);
  };
  // The zero byte counts towards the length. A modulus of 127 bytes led by 7f has length 7F, but
  // led by 80 it has 128, written 81 80. In the same way 255 bytes become 82 01 00 and 65535 bytes
  // become 83 01 00 00.
  for (std::size_t size :
       {1u,   60u,  61u,  62u,  63u,  64u,  125u, 126u,   127u,   128u,   129u,
        240u, 250u, 253u, 254u, 255u, 256u, 257u, 65520u, 65534u, 65535u, 65536u}) {
    for (std::uint8_t top : {0x80, 0x7f, 0xff, 0x01}) {
      SCOPED_TRACE("modulus of " + std::to_string(size) + " bytes led by " + std::to_string(top));
      // These numbers form no working key; only their encoding matters. Zero `p` must still take
      // one byte, 02 01 00. The others are 02 02 00 80 for `q`, 02 01 7F for `dp`, 02 02 01 00 for
      // `dq` and 02 03 00 80 00 for `qinv`.
      const PrivateKey key{.pub = {.n = number(size, top), .e = BigNum::FromWord(65537)},
                           .d = number(size > 2 ? size - 2 : 1, 0xc0),
                           .p = BigNum(),
                           .q = BigNum::FromWord(0x80),
                           .dp = BigNum::FromWord(0x7f),
                           .dq = BigNum::FromWord(0x100),
                           .qinv = BigNum::FromWord(0x8000)};
      const Pkey pkey = OpenSslKey(key);
      ASSERT_NE(pkey, nullptr);
      EXPECT_EQ(AsBytes(signature::EncodePrivateKeyDER(key)), OpenSslPrivateDer(pkey.get()));
      const auto pubDer = signature::EncodePublicKeyDER(key.pub);
      ASSERT_TRUE(pubDer.has_value()) << pubDer.error().message;
      EXPECT_EQ(AsBytes(*pubDer), OpenSslPublicDer(OpenSslPublicKey(key.pub).get()));
    }
  }
}

TEST(EncodePEM, MatchesPemWriteBio) {
  std::mt19937 engine(5);
  // Sizes around the 3-byte group, which decides the padding, and around the 48 bytes that fill a
  // line of 64 characters. 48 bytes give one full line and no empty one after it; 49 add a second
  // line of four characters, two of them '='.
  for (std::size_t size : {1u, 2u, 3u, 4u, 47u, 48u, 49u, 50u, 95u, 96u, 97u, 256u, 294u}) {
    Bytes der(size);
    if (size == 256) {
      // every byte value, so every base64 digit shows up
      for (std::size_t i = 0; i < size; ++i) der[i] = static_cast<std::uint8_t>(i);
    } else {
      for (auto& byte : der) byte = static_cast<std::uint8_t>(engine());
    }
    for (std::string_view label : {kPrivateKeyLabel, kPublicKeyLabel}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::string(label));
      const std::string ours = AsText(signature::EncodePEM(label, der));
      EXPECT_EQ(ours, OpenSslPem(label, der));
      ExpectStrictPem(ours, label);
    }
  }
}

// PEM_write_bio refuses empty data, so the expected text is written out here.
TEST(EncodePEM, EmptyDataGivesOnlyTheBeginAndEndLines) {
  // No base64 line at all, not even an empty one. Spelling the text out also pins the label
  // itself, which the other tests take from the constant on both sides.
  EXPECT_EQ(AsText(signature::EncodePEM(kPublicKeyLabel, {})),
            "-----BEGIN RSA PUBLIC KEY-----\n-----END RSA PUBLIC KEY-----\n");
}

TEST(KeyEncoding, OpenSslReadsThePrivateKeyPem) {
  for (const auto& [name, key] : GeneratedKeys()) {
    SCOPED_TRACE(name);
    const std::string text =
        AsText(signature::EncodePEM(kPrivateKeyLabel, signature::EncodePrivateKeyDER(key)));
    const auto pem = OpenSslReadPem(text);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->label, kPrivateKeyLabel);
    EXPECT_EQ(pem->headers, "") << "no headers, so no encryption";

    // version 0 and then exactly the eight numbers, prime1 being the first prime drawn
    const auto integers = IntegerSequence(pem->data);
    ASSERT_TRUE(integers.has_value()) << "not a SEQUENCE of INTEGERs alone";
    ASSERT_EQ(integers->size(), 9u);
    EXPECT_TRUE(BN_is_zero((*integers)[0].get())) << "version";
    const BigNum* parts[] = {&key.pub.n, &key.pub.e, &key.d,  &key.p,
                             &key.q,     &key.dp,    &key.dq, &key.qinv};
    // Index 0 is the version, so field i of the key is integer i + 1.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(BN_cmp((*integers)[i + 1].get(), ToBn(*parts[i]).get()), 0)
          << "field " << i + 1 << ": " << HexOf((*integers)[i + 1].get());
    }

    const Pkey pkey = OpenSslReadPkcs1Private(pem->data);
    ASSERT_NE(pkey, nullptr) << "OpenSSL does not read it as PKCS #1";
    // Swapped primes, with exponents and coefficient to match, would still make a valid key, so
    // the order is checked on what OpenSSL itself calls the first factor.
    EXPECT_EQ(BN_cmp(Param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1).get(), ToBn(key.p).get()), 0);
    EXPECT_EQ(BN_cmp(Param(pkey.get(), OSSL_PKEY_PARAM_RSA_D).get(), ToBn(key.d).get()), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 2048);
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // The comparisons above show that the numbers were carried over unchanged; these checks show
    // that they belong together as an RSA key.
    EXPECT_EQ(EVP_PKEY_check(ctx.get()), 1) << "key pair";
    EXPECT_EQ(EVP_PKEY_private_check(ctx.get()), 1) << "private half";
    EXPECT_EQ(EVP_PKEY_pairwise_check(ctx.get()), 1) << "pairwise";
  }
}

TEST(KeyEncoding, OpenSslReadsThePublicKeyPem) {
  for (const auto& [name, key] : GeneratedKeys()) {
    SCOPED_TRACE(name);
    const auto der = signature::EncodePublicKeyDER(key.pub);
    ASSERT_TRUE(der.has_value()) << der.error().message;
    const std::string text = AsText(signature::EncodePEM(kPublicKeyLabel, *der));
    const auto pem = OpenSslReadPem(text);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->label, kPublicKeyLabel);
    EXPECT_EQ(pem->headers, "");

    // SubjectPublicKeyInfo: rsaEncryption with NULL parameters
    const unsigned char* p = pem->data.data();
    // Moves `p` past what it parsed, so the comparison below shows whether anything follows the
    // structure.
    const X509Pubkey spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(pem->data.size())));
    ASSERT_NE(spki, nullptr);
    EXPECT_EQ(p, pem->data.data() + pem->data.size()) << "bytes after the SubjectPublicKeyInfo";
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* inner = nullptr;
    int innerLength = 0;
    X509_ALGOR* algor = nullptr;
    // The pointers handed out here belong to `spki`: they are not freed, and they hold only while
    // it lives.
    ASSERT_EQ(X509_PUBKEY_get0_param(&algorithm, &inner, &innerLength, &algor, spki.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(algorithm), NID_rsaEncryption);
    int parameterType = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algor);
    // Absent parameters would give V_ASN1_UNDEF, so this tells an explicit NULL from a missing
    // one.
    EXPECT_EQ(parameterType, V_ASN1_NULL);

    // the BIT STRING holds a PKCS #1 RSAPublicKey, but the whole is not one
    const unsigned char* innerAt = inner;
    const Pkey pkcs1(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &innerAt, innerLength));
    EXPECT_NE(pkcs1, nullptr) << "BIT STRING content is not a PKCS #1 RSAPublicKey";
    const unsigned char* wholeAt = pem->data.data();
    // The label "RSA PUBLIC KEY" commonly announces a bare RSAPublicKey, but this block holds a
    // SubjectPublicKeyInfo. The failed read pins that choice, so a change of structure under the
    // same label is noticed.
    const Pkey notPkcs1(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &wholeAt, static_cast<long>(pem->data.size())));
    EXPECT_EQ(notPkcs1, nullptr) << "read as a bare PKCS #1 RSAPublicKey";
    // The read above is meant to fail, and its errors would otherwise stay in the queue for later
    // calls.
    ERR_clear_error();

    // A fresh pointer, since each d2i call moves the one it is given.
    const unsigned char* at = pem->data.data();
    const Pkey pkey(d2i_PUBKEY(nullptr, &at, static_cast<long>(pem->data.size())));
    ASSERT_NE(pkey, nullptr);
    // the modulus that OpenSSL reads from the private key file
    const Pkey privateKey = OpenSslReadPkcs1Private(
        OpenSslReadPem(
            AsText(signature::EncodePEM(kPrivateKeyLabel, signature::EncodePrivateKeyDER(key))))
            ->data);
    ASSERT_NE(privateKey, nullptr);
    EXPECT_EQ(BN_cmp(Param(pkey.get(), OSSL_PKEY_PARAM_RSA_N).get(),
                     Param(privateKey.get(), OSSL_PKEY_PARAM_RSA_N).get()),
              0);
    EXPECT_TRUE(BN_is_word(Param(pkey.get(), OSSL_PKEY_PARAM_RSA_E).get(), 65537));
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_public_check(ctx.get()), 1);
  }
}

TEST(KeyEncoding, KeyFilesAreStrictPem) {
  for (const auto& [name, key] : GeneratedKeys()) {
    SCOPED_TRACE(name);
    const auto pubDer = signature::EncodePublicKeyDER(key.pub);
    ASSERT_TRUE(pubDer.has_value()) << pubDer.error().message;
    // A 2048-bit modulus takes 4 + 257 bytes with its zero byte and the exponent 5, together 266.
    // The inner SEQUENCE header makes 270, the BIT STRING with its unused-bits byte 275, the
    // 15-byte algorithm 290, and the outer header 294.
    EXPECT_EQ(pubDer->size(), 294u);
    const std::string pub = AsText(signature::EncodePEM(kPublicKeyLabel, *pubDer));
    EXPECT_EQ(pub.size(), 459u);
    ExpectStrictPem(pub, kPublicKeyLabel);
    // No fixed size for this one: the private numbers differ in length from key to key, and so
    // does the DER.
    ExpectStrictPem(
        AsText(signature::EncodePEM(kPrivateKeyLabel, signature::EncodePrivateKeyDER(key))),
        kPrivateKeyLabel);
  }
}

TEST(EncodePublicKeyDER, FailsWithoutModulusOrExponent) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::uint64_t e;
  };
  // Zero stands for a missing number. Each is left out on its own as well as together, so a check
  // of only one of them would not pass.
  for (const Case& c :
       {Case{"no modulus", 0, 65537}, Case{"no exponent", 3233, 0}, Case{"neither", 0, 0}}) {
    SCOPED_TRACE(c.name);
    const auto der =
        signature::EncodePublicKeyDER({.n = BigNum::FromWord(c.n), .e = BigNum::FromWord(c.e)});
    ASSERT_FALSE(der.has_value());
    // The error has to carry a text, not just the fact of failure.
    EXPECT_FALSE(der.error().message.empty());
  }
}

}  // namespace
