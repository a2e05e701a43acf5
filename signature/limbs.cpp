#include "signature/limbs.h"

#include <algorithm>
#include <bit>

#include "signature/constant_time.h"
#include "signature/rsa_params.h"
#include "signature/sieve.h"

namespace signature::limbs {

namespace {

using sieve::U128;
using Span = std::span<std::uint64_t>;

std::uint64_t Low(U128 x) { return static_cast<std::uint64_t>(x); }
std::uint64_t High(U128 x) { return static_cast<std::uint64_t>(x >> 64); }

// out = a - b, all of one size; the borrow, 1 when b > a. (A negative difference wraps to a high
// word of all ones.)
std::uint64_t SubtractInto(Span out, View a, View b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const U128 t = U128{a[i]} - b[i] - borrow;
    out[i] = Low(t);
    borrow = High(t) & 1;
  }
  return borrow;
}

// x += b & mask, of one size; the carry.
std::uint64_t AddMasked(Span x, View b, std::uint64_t mask) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const U128 t = U128{x[i]} + (b[i] & mask) + carry;
    x[i] = Low(t);
    carry = High(t);
  }
  return carry;
}

// x = a where mask is all ones.
void Select(Span x, View a, std::uint64_t mask) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (a[i] & mask) | (x[i] & ~mask);
}

// x = 2x mod m, for x < m.
void Double(Span x, View m, Span scratch) {
  std::uint64_t out = 0;
  for (std::uint64_t& word : x) {
    const std::uint64_t top = word >> 63;
    word = (word << 1) | out;
    out = top;
  }
  // 2x - m, unless 2x < m: when a bit left the top, 2x is above m whatever the borrow says.
  const std::uint64_t borrow = SubtractInto(scratch, x, m);
  Select(x, scratch, 0 - (out | (borrow ^ 1)));
}

// a b / 2^(64 k) mod m, for a, b < m, k = m.size(), n0 = -m^-1 mod 2^64: Montgomery's product,
// a word of b at a time (coarsely integrated operand scanning), then one masked subtraction.
Words MontgomeryProduct(View a, View b, View m, std::uint64_t n0) {
  const std::size_t k = m.size();
  Words t(k + 2, 0);
  for (std::size_t i = 0; i < k; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const U128 x = U128{a[j]} * b[i] + t[j] + carry;
      t[j] = Low(x);
      carry = High(x);
    }
    U128 x = U128{t[k]} + carry;
    t[k] = Low(x);
    t[k + 1] = High(x);
    // t + q m is a multiple of 2^64: drop its low word.
    const std::uint64_t q = t[0] * n0;
    carry = High(U128{q} * m[0] + t[0]);
    for (std::size_t j = 1; j < k; ++j) {
      x = U128{q} * m[j] + t[j] + carry;
      t[j - 1] = Low(x);
      carry = High(x);
    }
    x = U128{t[k]} + carry;
    t[k - 1] = Low(x);
    t[k] = t[k + 1] + High(x);
  }
  // Below 2m: one subtraction, kept when t is at least m.
  Words r(k);
  const std::uint64_t borrow = SubtractInto(r, View(t).first(k), m);
  Select(r, View(t).first(k), 0 - (borrow & (t[k] ^ 1)));
  return r;
}

}  // namespace

void FromBytes(std::span<const std::uint8_t> bigEndian, Words& out) {
  out.assign((bigEndian.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bigEndian.size(); ++i) {
    const std::size_t bit = 8 * (bigEndian.size() - 1 - i);
    out[bit / 64] |= std::uint64_t{bigEndian[i]} << (bit % 64);
  }
}

Words Of(const BigNum& n, std::size_t count) {
  Words out;
  FromBytes(n.ToBytes(8 * count), out);
  return out;
}

BigNum BehindOne(std::span<const std::uint8_t> bytes) {
  BigNum n = BigNum::FromBytes(bytes);
  n.MaskBits(8 * (bytes.size() - 1));
  return n;
}

BigNum ToBigNum(View x) {
  SecretBytes bytes(8 * x.size() + 1);
  bytes[0] = 1;
  for (std::size_t i = 0; i < 8 * x.size(); ++i) {
    bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(x[i / 8] >> (8 * (i % 8)));
  }
  return BehindOne(bytes);
}

Words Multiply(View a, View b) {
  Words out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const U128 x = U128{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = Low(x);
      carry = High(x);
    }
    out[i + b.size()] = carry;
  }
  return out;
}

Words Add(View a, View b) {
  Words out(std::max(a.size(), b.size()) + 1, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const U128 x =
        U128{i < a.size() ? a[i] : 0} + (i < b.size() ? b[i] : 0) + carry;  // public sizes
    out[i] = Low(x);
    carry = High(x);
  }
  out.back() = carry;
  return out;
}

Words AddWord(View a, std::uint64_t w) {
  Words out(a.begin(), a.end());
  std::uint64_t carry = w;
  for (std::uint64_t& word : out) {
    const U128 x = U128{word} + carry;
    word = Low(x);
    carry = High(x);
  }
  return out;
}

Words SubtractWord(View a, std::uint64_t w) {
  Words out(a.begin(), a.end());
  std::uint64_t borrow = w;
  for (std::uint64_t& word : out) {
    const U128 x = U128{word} - borrow;
    word = Low(x);
    borrow = High(x) & 1;
  }
  return out;
}

Words ShiftRight(View x, std::size_t shift, std::size_t count) {
  const std::size_t words = shift / 64;
  const std::size_t bits = shift % 64;
  auto at = [&](std::size_t i) { return i < x.size() ? x[i] : 0; };
  Words out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // (next << 1) << (63 - bits) is next's low `bits` bits moved to the top, also for bits 0.
    out[i] = (at(i + words) >> bits) | ((at(i + words + 1) << 1) << (63 - bits));
  }
  return out;
}

std::uint64_t Less(View a, View b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) borrow = High(U128{a[i]} - b[i] - borrow) & 1;
  return 0 - borrow;
}

std::uint64_t Equal(View a, View b) {
  std::uint64_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  return ct::IsZero(difference);
}

Words ModSubtract(View a, View b, View m) {
  Words r(a.size());
  const std::uint64_t borrow = SubtractInto(r, a, b);
  AddMasked(r, m, 0 - borrow);
  return r;
}

namespace {

__extension__ using S128 = __int128;

// Bernstein and Yang's divsteps ("Fast constant-time gcd computation and modular inversion",
// 2019), 62 at a time: each batch decides its steps from the low words of f and g alone, and
// applies them to the whole numbers as one matrix. Signed numbers are two's complement in a
// fixed count of words.
constexpr int kBatch = 62;

struct Matrix {
  std::int64_t u, v, q, r;  // 2^62 times the batch's matrix, each at most 2^62 in size
};

// kBatch divsteps on the low words of f (odd) and g: the new delta, and the matrix that takes
// (f, g) to 2^62 times their values after the batch. A step with delta > 0 and g odd makes
// (f, g) = (g, (g - f) / 2) and delta = 1 - delta; with g odd otherwise (f, (g + f) / 2); with g
// even (f, g / 2); the last two add 1 to delta.
std::int64_t Divsteps(std::int64_t delta, std::uint64_t f, std::uint64_t g, Matrix& t) {
  std::uint64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < kBatch; ++i) {
    const std::uint64_t odd = 0 - (g & 1);
    const auto swap = odd & static_cast<std::uint64_t>((0 - delta) >> 63);  // delta > 0
    // The first case as the second after (f, g) = (g, -f), delta = -delta.
    std::uint64_t x = (f ^ g) & swap;
    f ^= x;
    g = ((g ^ x) ^ swap) - swap;
    x = (u ^ q) & swap;
    u ^= x;
    q = ((q ^ x) ^ swap) - swap;
    x = (v ^ r) & swap;
    v ^= x;
    r = ((r ^ x) ^ swap) - swap;
    delta = (delta ^ static_cast<std::int64_t>(swap)) - static_cast<std::int64_t>(swap) + 1;
    g += f & odd;
    q += u & odd;
    r += v & odd;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t = {static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
       static_cast<std::int64_t>(r)};
  return delta;
}

// Word i of the signed number x, sign-extended to 128 bits.
S128 SignedWord(View x, std::size_t i) {
  return i + 1 == x.size() ? S128{static_cast<std::int64_t>(x[i])} : S128{x[i]};
}

// (a x + b y + c z) / 2^62 into out, for signed x, y of out's size and an unsigned z of fewer
// words (or none), when the sum is a multiple of 2^62 that fits out's words after the division.
void Combine(Span out, std::int64_t a, View x, std::int64_t b, View y, std::int64_t c = 0,
             View z = {}) {
  S128 carry = 0;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const S128 sum = carry + S128{a} * SignedWord(x, i) + S128{b} * SignedWord(y, i) +
                     S128{c} * S128{i < z.size() ? z[i] : 0};
    const auto word = static_cast<std::uint64_t>(sum);
    carry = sum >> 64;
    if (i > 0) out[i - 1] = (previous >> kBatch) | (word << (64 - kBatch));
    previous = word;
  }
  out.back() = (previous >> kBatch) | (static_cast<std::uint64_t>(carry) << (64 - kBatch));
}

// All ones when the signed x is below zero.
std::uint64_t Negative(View x) { return 0 - (x.back() >> 63); }

// x = -x where mask is all ones.
void Negate(Span x, std::uint64_t mask) {
  std::uint64_t carry = mask & 1;
  for (std::uint64_t& word : x) {
    const U128 y = U128{word ^ mask} + carry;
    word = Low(y);
    carry = High(y);
  }
}

}  // namespace

Inverse InverseModOdd(View x, View m) {
  const std::size_t k = m.size();
  // Signed numbers in k + 2 words: f and g stay within m, and d and e (with f = d x and g = e x
  // modulo m) within (-2m, m), and the sums that make them within 2^64 m.
  const std::size_t n = k + 2;
  Words f(n, 0), g(n, 0), d(n, 0), e(n, 0), newF(n), newG(n);
  std::copy(m.begin(), m.end(), f.begin());
  std::copy(x.begin(), x.end(), g.begin());
  e[0] = 1;
  // m^-1 mod 2^62, for the multiple of m that makes d and e divisible by 2^62 again.
  const std::uint64_t mInverse = (0 - NegativeInverse(m[0])) & ((std::uint64_t{1} << kBatch) - 1);
  // g is 0 after floor((49 b + 57) / 17) divsteps for f, g below 2^b, b >= 46 (their Theorem
  // 11.2): a batch more than that.
  const std::size_t bits = 64 * k;
  const std::size_t batches = ((49 * bits + 57) / 17 + kBatch - 1) / kBatch + 1;
  std::int64_t delta = 1;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    Matrix t{};
    delta = Divsteps(delta, f[0], g[0], t);
    Combine(newF, t.u, f, t.v, g);
    Combine(newG, t.q, f, t.r, g);
    f.swap(newF);
    g.swap(newG);
    // d and e divided by 2^62 modulo m, the multiple of m chosen, as in libsecp256k1's
    // safegcd, so that they stay within (-2m, m).
    const std::uint64_t dNegative = Negative(d), eNegative = Negative(e);
    const auto u = static_cast<std::uint64_t>(t.u), v = static_cast<std::uint64_t>(t.v),
               q = static_cast<std::uint64_t>(t.q), r = static_cast<std::uint64_t>(t.r);
    std::uint64_t md = (u & dNegative) + (v & eNegative);
    std::uint64_t me = (q & dNegative) + (r & eNegative);
    md -= (mInverse * (u * d[0] + v * e[0]) + md) & ((std::uint64_t{1} << kBatch) - 1);
    me -= (mInverse * (q * d[0] + r * e[0]) + me) & ((std::uint64_t{1} << kBatch) - 1);
    Combine(newF, t.u, d, t.v, e, static_cast<std::int64_t>(md), m);
    Combine(newG, t.q, d, t.r, e, static_cast<std::int64_t>(me), m);
    d.swap(newF);
    e.swap(newG);
  }
  // f is the gcd or its negative; d x = f. d into [0, m): d + m where d < 0, then its negative
  // where f < 0, then + m where that is below zero.
  Words mWide(n, 0);
  std::copy(m.begin(), m.end(), mWide.begin());
  AddMasked(d, mWide, Negative(d));
  const std::uint64_t fNegative = Negative(f);
  Negate(d, fNegative);
  AddMasked(d, mWide, Negative(d));
  Negate(f, fNegative);
  Words one(n, 0);
  one[0] = 1;
  return {.value = Words(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k)),
          .exists = Equal(f, one)};
}

Inverse InverseOfPublicExponent(View m) {
  constexpr std::uint64_t e = kPublicExponent;
  static_assert(
      [] {
        for (std::uint64_t f = 2; f * f <= e; ++f) {
          if (e % f == 0) return false;
        }
        return true;
      }(),
      "Fermat's inverse below needs a prime exponent");
  constexpr sieve::Reciprocal byE(e);
  std::uint64_t r = 0;
  for (std::size_t i = m.size(); i-- > 0;) r = byE.Remainder(r, m[i]);
  // r^(e - 2) = r^-1 mod e, the exponent's bits public.
  std::uint64_t inverse = 1;
  for (int bit = std::bit_width(e - 2) - 1; bit >= 0; --bit) {
    inverse = byE.Remainder(0, inverse * inverse);
    if (((e - 2) >> bit) & 1) inverse = byE.Remainder(0, inverse * r);
  }
  // k m + 1 for k = e - r^-1, then its quotient by e, exact: a word at a time from the bottom,
  // each the difference so far times e^-1 mod 2^64 (Hensel).
  const std::uint64_t k = e - inverse;
  Words t(m.size() + 1);
  std::uint64_t carry = 1;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const U128 x = U128{m[i]} * k + carry;
    t[i] = Low(x);
    carry = High(x);
  }
  t.back() = carry;
  constexpr std::uint64_t eInverse = 0 - NegativeInverse(e);
  Words d(m.size());
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const U128 x = U128{t[i]} - borrow;
    const std::uint64_t q = Low(x) * eInverse;
    if (i < d.size()) d[i] = q;  // the top word of a quotient below m is zero
    borrow = High(U128{q} * e) + (High(x) & 1);
  }
  return {.value = std::move(d), .exists = ~ct::IsZero(r)};
}

SquaringStart StartOfRSquared(View m) {
  const std::size_t k = m.size();
  // s as large as keeps t = 64 k / 2^s a whole number of at least 16: squarings cost more than
  // doublings, but far less than 2^s of them.
  const auto s = std::min<std::size_t>(6 + std::countr_zero(k), std::bit_width(k) + 1);
  Words x(k, 0);
  x[k - 1] = 1;
  Words scratch(k);
  for (std::size_t i = 0; i < 64 + ((64 * k) >> s); ++i) Double(x, m, scratch);
  return {.x = std::move(x), .squarings = s};
}

MontgomeryConstants MontgomeryOf(View m) {
  const std::uint64_t n0 = NegativeInverse(m[0]);
  SquaringStart start = StartOfRSquared(m);
  for (std::size_t i = 0; i < start.squarings; ++i) {
    start.x = MontgomeryProduct(start.x, start.x, m, n0);
  }
  return {.n0 = n0, .rr = std::move(start.x)};
}

OddModulus::OddModulus(View m) : m_(m.begin(), m.end()), constants_(MontgomeryOf(m)) {}

Words OddModulus::Reduce(View x) const {
  const std::size_t k = m_.size();
  // As many of m's word counts as x takes, at least one (counted up: no division here).
  std::size_t rounds = 1;
  while (rounds * k < x.size()) ++rounds;
  const std::size_t n = rounds * k;
  // t + q m for q = -t n0 mod 2^64 ends in a zero word: n such steps leave (x + Q m) / 2^(64 n)
  // for some Q < 2^(64 n), at most m, in the words from n on.
  Words t(n + k + 1, 0);
  std::copy(x.begin(), x.end(), t.begin());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t q = t[i] * constants_.n0;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const U128 y = U128{q} * m_[j] + t[i + j] + carry;
      t[i + j] = Low(y);
      carry = High(y);
    }
    for (std::size_t j = i + k; j < t.size(); ++j) {
      const U128 y = U128{t[j]} + carry;
      t[j] = Low(y);
      carry = High(y);
    }
  }
  const View high = View(t).subspan(n, k);
  Words r(k);
  Select(r, high, 0 - SubtractInto(r, high, m_));  // less m, unless that goes below zero
  for (std::size_t i = 0; i < rounds; ++i)
    r = MontgomeryProduct(r, constants_.rr, m_, constants_.n0);
  return r;
}

Words OddModulus::Multiply(View a, View b) const {
  return MontgomeryProduct(MontgomeryProduct(a, b, m_, constants_.n0), constants_.rr, m_,
                           constants_.n0);
}

}  // namespace signature::limbs
