// Encodes a fresh private key as the tool does, for Valgrind's memcheck to watch: the key's
// numbers are marked undefined from the moment they are exported as fixed-width digits, so that
// memcheck reports every branch and every address that depends on them, through the DER, the
// PEM text and the wiping of each buffer. Only what the encoder declassifies (the lengths the
// DER shows) and the finished text, right before it is written to standard output, become
// defined again.
//
// Built with PAIRFORGE_DECLASSIFY_FOR_MEMCHECK, together with its own build of the encoder.

#include <valgrind/memcheck.h>

#include <cstdio>

#include "platform/random.h"
#include "signature/declassify.h"
#include "signature/encoding.h"
#include "signature/rsa.h"

int main() {
  const auto key = signature::GenerateRSAKey(2048, platform::random::Fill);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message.c_str());
    return 1;
  }
  // Every buffer below wipes itself when this scope ends, after the write.
  const signature::PrivateKeyDigits digits = signature::ExportPrivateKey(*key);
  VALGRIND_MAKE_MEM_UNDEFINED(digits.bytes.data(), digits.bytes.size());
  const signature::SecretBytes der = signature::EncodePrivateKeyDER(digits);
  const signature::SecretBytes pem = signature::EncodePEM("RSA PRIVATE KEY", der);
  signature::Declassify(pem);
  if (std::fwrite(pem.data(), 1, pem.size(), stdout) != pem.size() || std::fflush(stdout) != 0) {
    std::perror("write");
    return 1;
  }
  return 0;
}
