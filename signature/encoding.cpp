#include "signature/encoding.h"

namespace signature {

namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::uint8_t kRsaEncryptionOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

void AppendHeader(SecretBytes& out, std::uint8_t tag, std::size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t digits[sizeof(std::size_t)];
  std::size_t count = 0;
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    digits[count++] = static_cast<std::uint8_t>(rest & 0xff);
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

void AppendTLV(SecretBytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  AppendHeader(out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// A non-negative INTEGER: minimal digits, with a zero byte in front when the top bit is set.
void AppendInteger(SecretBytes& out, const BigNum& value) {
  const SecretBytes digits = value.ToBytes();
  const bool pad = digits.empty() || (digits.front() & 0x80) != 0;
  AppendHeader(out, kTagInteger, digits.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), digits.begin(), digits.end());
}

SecretBytes Sequence(const SecretBytes& content) {
  SecretBytes out;
  out.reserve(content.size() + 8);
  AppendTLV(out, kTagSequence, content);
  return out;
}

}  // namespace

SecretBytes EncodePrivateKeyDER(const PrivateKey& key) {
  SecretBytes body;
  body.reserve(16 + 5 * (key.pub.n.BitLength() / 8 + 8));
  AppendInteger(body, BigNum());  // version 0: two primes
  for (const BigNum* part :
       {&key.pub.n, &key.pub.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
    AppendInteger(body, *part);
  }
  return Sequence(body);
}

platform::Result<SecretBytes> EncodePublicKeyDER(const PublicKey& key) {
  if (key.n.IsZero() || key.e.IsZero()) {
    return platform::Fail("x509: cannot encode a public key without modulus or exponent");
  }
  SecretBytes rsaKey;
  AppendInteger(rsaKey, key.n);
  AppendInteger(rsaKey, key.e);
  const SecretBytes rsaPublicKey = Sequence(rsaKey);

  SecretBytes algorithm;
  AppendTLV(algorithm, kTagOid, kRsaEncryptionOid);
  AppendHeader(algorithm, kTagNull, 0);

  SecretBytes body = Sequence(algorithm);
  AppendHeader(body, kTagBitString, rsaPublicKey.size() + 1);
  body.push_back(0);  // no unused bits
  body.insert(body.end(), rsaPublicKey.begin(), rsaPublicKey.end());
  return Sequence(body);
}

SecretBytes EncodePEM(std::string_view label, std::span<const std::uint8_t> der) {
  // Base64 is written here rather than taken from a library: it is a few lines, and the text
  // must come out the same whichever big-number library the build uses.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::size_t kLineLength = 64;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----\n";

  // Sized exactly up front, so that the secret text is never copied by a reallocation.
  const std::size_t encoded = (der.size() + 2) / 3 * 4;
  const std::size_t lines = (encoded + kLineLength - 1) / kLineLength;
  SecretBytes out(kBegin.size() + kEnd.size() + 2 * (label.size() + kDashes.size()) + encoded +
                  lines);
  std::size_t at = 0;
  auto put = [&out, &at](char c) { out[at++] = static_cast<std::uint8_t>(c); };
  auto append = [&put](std::string_view text) {
    for (char c : text) put(c);
  };

  append(kBegin);
  append(label);
  append(kDashes);
  std::size_t column = 0;
  auto putEncoded = [&](char c) {
    put(c);
    if (++column == kLineLength) {
      put('\n');
      column = 0;
    }
  };
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t left = der.size() - i;
    const std::uint32_t chunk = (std::uint32_t{der[i]} << 16) |
                                (left > 1 ? std::uint32_t{der[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{der[i + 2]} : 0);
    putEncoded(kAlphabet[(chunk >> 18) & 0x3f]);
    putEncoded(kAlphabet[(chunk >> 12) & 0x3f]);
    putEncoded(left > 1 ? kAlphabet[(chunk >> 6) & 0x3f] : '=');
    putEncoded(left > 2 ? kAlphabet[chunk & 0x3f] : '=');
  }
  if (column != 0) put('\n');
  append(kEnd);
  append(label);
  append(kDashes);
  return out;
}

}  // namespace signature
