// Makes a key and writes its private key file's text to standard output as the tool does, for
// Valgrind's memcheck to watch. `key_probe draw` marks every byte of the random source undefined
// as it is drawn, so that memcheck reports every branch and every address that depends on the
// candidates, the primes, the key built from them, its digits, its DER and its PEM text, but for
// what our code declassifies (signature/declassify.h) and what the one suppression file lets
// OpenSSL do. `key_probe export` marks only the key's digits, from their export on: the
// encoder's check on a back end whose exponentiation is variable-time. `key_probe key` marks the
// finished key's secret numbers (all but the modulus and the public exponent), so that the
// export is watched too.
//
// Linked with the signature library built with PAIRFORGE_DECLASSIFY_FOR_MEMCHECK.

#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "platform/random.h"
#include "signature/declassify.h"
#include "signature/encoding.h"
#include "signature/keyutils.h"
#include "signature/limbs.h"
#include "signature/rsa.h"

namespace {

// The tool's own size: the search, the key's assembly and the export take the same steps for
// every size, but OpenSSL takes a path of its own for 1024-bit moduli.
constexpr int kKeyBits = 2048;

platform::Result<> SecretFill(std::span<std::uint8_t> out) {
  auto filled = platform::random::Fill(out);
  VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
  return filled;
}

// `n` again, made from digits marked undefined, behind a leading one as the search's numbers
// come in.
signature::BigNum Marked(const signature::BigNum& n, std::size_t width) {
  signature::SecretBytes bytes(width + 1);
  bytes[0] = 1;
  const signature::SecretBytes digits = n.ToBytes(width);
  std::copy(digits.begin(), digits.end(), bytes.begin() + 1);
  VALGRIND_MAKE_MEM_UNDEFINED(bytes.data() + 1, width);
  return signature::limbs::BehindOne(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view from = argc == 2 ? argv[1] : "";
  const bool fromTheDraw = from == "draw";
  if (!fromTheDraw && from != "key" && from != "export") {
    std::fputs("usage: key_probe draw|key|export\n", stderr);
    return 2;
  }
  auto key = signature::GenerateRSAKey(
      kKeyBits, fromTheDraw ? signature::RandomFill(SecretFill) : platform::random::Fill);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message.c_str());
    return 1;
  }
  if (from == "key") {
    const std::size_t width = key->pub.n.ToBytes().size();
    for (signature::BigNum* secret : {&key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv}) {
      *secret = Marked(*secret, width);
    }
  }
  // Every buffer below wipes itself when this scope ends, after the write.
  const signature::PrivateKeyDigits digits = signature::ExportPrivateKey(*key);
  if (from == "export") VALGRIND_MAKE_MEM_UNDEFINED(digits.bytes.data(), digits.bytes.size());
  const signature::SecretBytes der = signature::EncodePrivateKeyDER(digits);
  const signature::SecretBytes pem = signature::EncodePEM(signature::kPrivateKeyLabel, der);
  signature::Declassify(pem);
  if (std::fwrite(pem.data(), 1, pem.size(), stdout) != pem.size() || std::fflush(stdout) != 0) {
    std::perror("write");
    return 1;
  }
  return 0;
}
