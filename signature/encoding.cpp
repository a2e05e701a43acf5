#include "signature/encoding.h"

#include <cstddef>
#include <iterator>

#include "signature/declassify.h"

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

// All ones when `byte` is not zero, else zero, without a branch.
constexpr std::size_t NonZeroMask(std::uint8_t byte) {
  return std::size_t{0} - ((std::size_t{byte} + 0xff) >> 8);
}

// A non-negative INTEGER from big-endian digits with any number of zeros in front: the digits
// from the first non-zero one on, after a zero byte when their top bit is set (zero is one zero
// byte). One pass over every digit, the same steps whatever they hold, finds where the number
// starts and how it starts; only those two answers, which the INTEGER's header shows, are
// declassified.
void AppendInteger(SecretBytes& out, std::span<const std::uint8_t> digits) {
  std::size_t seen = 0;     // all ones from the first non-zero digit on
  std::size_t leading = 0;  // zero digits before it
  std::size_t first = 0;    // that digit
  for (const std::uint8_t digit : digits) {
    const std::size_t nonZero = NonZeroMask(digit);
    first |= digit & nonZero & ~seen;
    seen |= nonZero;
    leading += ~seen & 1;
  }
  const std::size_t length = Declassify(digits.size() - leading);
  const std::size_t pad = Declassify(((first >> 7) | ~seen) & 1);
  AppendHeader(out, kTagInteger, length + pad);
  if (pad != 0) out.push_back(0);
  out.insert(out.end(), digits.end() - static_cast<std::ptrdiff_t>(length), digits.end());
}

// All ones in the low byte when x > limit, else zero (both below 256), without a branch: the
// borrow of the subtraction.
constexpr std::uint32_t Above(std::uint32_t limit, std::uint32_t x) { return (limit - x) >> 8; }

// The base64 digit of a sextet x, computed rather than looked up, so that neither a branch nor
// an address depends on x: 'A' + x, moved on to the next run of the alphabet by a fixed step,
// masked in, each time x passes the end of a run.
constexpr char Base64Digit(std::uint32_t x) {
  std::uint32_t c = x + 'A';
  c += Above(25, x) & ('a' - 'A' - 26);       // a-z from 26 on
  c -= Above(51, x) & ('a' - '0' + 52 - 26);  // 0-9 from 52 on
  c -= Above(61, x) & ('0' + 10 - '+');       // + at 62
  c += Above(62, x) & ('/' - '+' - 1);        // / at 63
  return static_cast<char>(c);
}

static_assert([] {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint32_t x = 0; x < kAlphabet.size(); ++x) {
    if (Base64Digit(x) != kAlphabet[x]) return false;
  }
  return true;
}());

SecretBytes Sequence(const SecretBytes& content) {
  SecretBytes out;
  out.reserve(content.size() + 8);
  AppendTLV(out, kTagSequence, content);
  return out;
}

}  // namespace

PrivateKeyDigits ExportPrivateKey(const PrivateKey& key) {
  const BigNum* const parts[] = {&key.pub.n, &key.pub.e, &key.d,  &key.p,
                                 &key.q,     &key.dp,    &key.dq, &key.qinv};
  static_assert(std::size(parts) == PrivateKeyDigits::kCount);
  // The digits are as wide as the modulus, whose length is public, and the other numbers'
  // lengths stay hidden in them until the encoder declassifies what the DER shows. Whether a
  // number fits says nothing more, as every number of a sound key is below its modulus: only
  // that is declassified, and only a number that does not fit (a hand-made key's) widens them.
  PrivateKeyDigits digits;
  digits.width = Declassify((key.pub.n.BitLength() + 7) / 8);
  for (const BigNum* part : parts) {
    const std::size_t width = (part->BitLength() + 7) / 8;
    if (Declassify(width > digits.width)) digits.width = Declassify(width);
  }
  digits.bytes.reserve(PrivateKeyDigits::kCount * digits.width);
  for (const BigNum* part : parts) {
    const SecretBytes bytes = part->ToBytes(digits.width);
    digits.bytes.insert(digits.bytes.end(), bytes.begin(), bytes.end());
  }
  return digits;
}

SecretBytes EncodePrivateKeyDER(const PrivateKeyDigits& digits) {
  static constexpr std::uint8_t kVersion[] = {0};  // two primes
  SecretBytes body;
  body.reserve(16 + PrivateKeyDigits::kCount * (digits.width + 8));
  AppendInteger(body, kVersion);
  for (std::size_t i = 0; i < PrivateKeyDigits::kCount; ++i) AppendInteger(body, digits[i]);
  return Sequence(body);
}

SecretBytes EncodePrivateKeyDER(const PrivateKey& key) {
  return EncodePrivateKeyDER(ExportPrivateKey(key));
}

platform::Result<SecretBytes> EncodePublicKeyDER(const PublicKey& key) {
  if (key.n.IsZero() || key.e.IsZero()) {
    return platform::Fail("x509: cannot encode a public key without modulus or exponent");
  }
  SecretBytes rsaKey;
  AppendInteger(rsaKey, key.n.ToBytes());
  AppendInteger(rsaKey, key.e.ToBytes());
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
  // Base64 is written here rather than taken from a library: it is a few lines, the text must
  // come out the same whichever big-number library the build uses, and OpenSSL 3.0's encoder
  // looks its digits up in a table.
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
    putEncoded(Base64Digit((chunk >> 18) & 0x3f));
    putEncoded(Base64Digit((chunk >> 12) & 0x3f));
    putEncoded(left > 1 ? Base64Digit((chunk >> 6) & 0x3f) : '=');
    putEncoded(left > 2 ? Base64Digit(chunk & 0x3f) : '=');
  }
  if (column != 0) put('\n');
  append(kEnd);
  append(label);
  append(kDashes);
  return out;
}

}  // namespace signature
