// OpenSSL's exponentiations as the prime search runs them, for Valgrind's memcheck to watch:
// modulo public moduli with their Montgomery contexts prepared, with base and exponent marked
// undefined, ModExp, ModExp2 and ModSquare must neither branch on nor index by them. Each result
// is checked against the same computation on unmarked copies, so that the marked path is known
// to be the one that computes. First it checks that OpenSSL keeps a number's count of words
// where the memcheck build of bignum_openssl.cpp declares it public (PublicLength).
//
// Linked with the signature library built with PAIRFORGE_DECLASSIFY_FOR_MEMCHECK, on OpenSSL.

#include <openssl/bn.h>
#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "platform/random.h"
#include "signature/bignum.h"
#include "signature/declassify.h"
#include "signature/limbs.h"

namespace {

using signature::BigNum;
using signature::SecretBytes;

// A prime candidate's size in a 2048-bit key.
constexpr std::size_t kBytes = 128;

// A random number of kBytes bytes, twice: marked undefined, and as a public copy. With `odd`
// its top and low bits are set (a modulus); else its top bit is clear (a base below one).
struct Drawn {
  BigNum secret;
  BigNum copy;
};

// The marked one is made behind a leading one byte, as the search's numbers are.
Drawn Draw(bool odd) {
  SecretBytes bytes(kBytes + 1);
  bytes[0] = 1;
  const std::span<std::uint8_t> digits = std::span(bytes).subspan(1);
  if (!platform::random::Fill(digits)) std::abort();
  if (odd) {
    digits.front() |= 0x80;
    digits.back() |= 1;
  } else {
    digits.front() &= 0x7f;
  }
  BigNum copy = BigNum::FromBytes(digits);
  VALGRIND_MAKE_MEM_UNDEFINED(digits.data(), digits.size());
  return {signature::limbs::BehindOne(bytes), std::move(copy)};
}

// Whether the marked result equals the public one; the answer, not the digits, is public.
bool Same(const BigNum& marked, const BigNum& expected) {
  SecretBytes bytes = marked.ToBytes(kBytes);
  signature::Declassify(bytes);
  return bytes == expected.ToBytes(kBytes);
}

// Whether the int right after a BIGNUM's pointer to its digits is its count of words, as
// OpenSSL 3 lays the struct out: 1 for 1, 2 for 2^64, 3 for 2^128.
bool LengthWhereExpected() {
  for (int words = 1; words <= 3; ++words) {
    BIGNUM* bn = BN_new();
    if (bn == nullptr || BN_set_bit(bn, 64 * (words - 1)) != 1) std::abort();
    int top = 0;
    std::memcpy(&top, reinterpret_cast<const unsigned char*>(bn) + sizeof(void*), sizeof top);
    BN_free(bn);
    if (top != words) return false;
  }
  return true;
}

}  // namespace

int main() {
  if (!LengthWhereExpected()) {
    std::fputs(
        "OpenSSL's BIGNUM does not keep its count of words after its digits' pointer: "
        "the memcheck build's PublicLength (signature/bignum_openssl.cpp) must follow it\n",
        stderr);
    return 1;
  }
  const BigNum m1 = Draw(true).copy;
  const BigNum m2 = Draw(true).copy;
  const signature::Montgomery mont1(m1);
  const signature::Montgomery mont2(m2);
  const Drawn base1 = Draw(false), exp1 = Draw(true), base2 = Draw(false), exp2 = Draw(true);

  const BigNum one = ModExp(base1.secret, exp1.secret, mont1);
  const auto [two1, two2] =
      ModExp2(base1.secret, exp1.secret, mont1, base2.secret, exp2.secret, mont2);
  const BigNum square = mont1.FromMont(mont1.ModSquare(mont1.ToMont(base1.secret)));

  const BigNum want1 = ModExp(base1.copy, exp1.copy, m1);
  const BigNum want2 = ModExp(base2.copy, exp2.copy, m2);
  const BigNum wantSquare = base1.copy * base1.copy % m1;
  const std::pair<const char*, bool> checks[] = {{"ModExp", Same(one, want1)},
                                                 {"ModExp2, first", Same(two1, want1)},
                                                 {"ModExp2, second", Same(two2, want2)},
                                                 {"ModSquare", Same(square, wantSquare)}};
  int status = 0;
  for (const auto& [what, same] : checks) {
    if (!same) {
      std::fprintf(stderr, "%s: wrong result\n", what);
      status = 1;
    }
  }
  return status;
}
