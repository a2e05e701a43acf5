# The mutants that the constant-time tests must catch: each row names a mutant, the probe it is
# built into (key: a key from the draw to the written text; exponentiation: OpenSSL's
# exponentiations alone; both watched by memcheck), or `object` for a mutant whose file is
# compiled alone and whose object code must show a division instruction (memcheck does not see
# what a division's time depends on), the source file under the tree that it changes, and one
# piece of text in that file with what replaces it. Included by CMakeLists.txt, which builds
# each row, and by MakeMutant.cmake, which writes one. constant_time_test.cpp says, row by row,
# what must show; a row here without one there fails that test.
#
# The text is matched literally and must be found exactly once, so that a change to the source
# can never silently leave a mutant that is the source itself.

set(PAIRFORGE_MUTANTS "")
# mutant(<name> <probe> <file> <text> <replacement>)
# (A function, not a macro: a macro would turn the "\n" of C++ text into a line feed.)
function(mutant name probe file from to)
  set(PAIRFORGE_MUTANTS ${PAIRFORGE_MUTANTS} ${name} PARENT_SCOPE)
  set(PAIRFORGE_MUTANT_${name}_PROBE ${probe} PARENT_SCOPE)
  set(PAIRFORGE_MUTANT_${name}_FILE ${file} PARENT_SCOPE)
  set(PAIRFORGE_MUTANT_${name}_FROM "${from}" PARENT_SCOPE)
  set(PAIRFORGE_MUTANT_${name}_TO "${to}" PARENT_SCOPE)
endfunction()

# The base64 digits by branches, as a first version would write them.
mutant(encoder_branch key signature/encoding.cpp [=[
  std::uint32_t c = x + 'A';
]=] [=[
  if (x < 26) return static_cast<char>('A' + x);
  if (x < 52) return static_cast<char>('a' + x - 26);
  if (x < 62) return static_cast<char>('0' + x - 52);
  if (x == 62) return '+';
  if (x == 63) return '/';
  std::uint32_t c = x + 'A';
]=])

# An INTEGER's leading zeros counted up to its first non-zero digit.
mutant(encoder_early_exit key signature/encoding.cpp [=[
  for (const std::uint8_t digit : digits) {
    const std::size_t nonZero = NonZeroMask(digit);
]=] [=[
  for (const std::uint8_t digit : digits) {
    if (seen != 0) break;
    const std::size_t nonZero = NonZeroMask(digit);
]=])

# The base64 digits looked up in the alphabet again, by the sextet, as they once were.
mutant(encoder_lookup key signature/encoding.cpp [=[
  std::uint32_t c = x + 'A';
]=] [=[
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x];
  std::uint32_t c = x + 'A';
]=])

# Whether an INTEGER is zero, asked of memcmp, which stops at the first difference.
mutant(encoder_memcmp key signature/encoding.cpp [=[
  const std::size_t pad = Declassify(((first >> 7) | ~seen) & 1);
]=] [=[
  const SecretBytes zeros(digits.size());
  const bool zero = std::memcmp(digits.data(), zeros.data(), digits.size()) == 0;
  const std::size_t pad = Declassify(((first >> 7) & 1) | std::size_t{zero});
]=])

# The PEM text's length taken by strnlen, which stops at the first zero byte: the text holds
# none, but the scan still reads it byte by byte, one branch each.
mutant(encoder_strnlen key signature/encoding.cpp [=[
  if (column != 0) put('\n');
]=] [=[
  if (column != 0) put('\n');
  at = ::strnlen(reinterpret_cast<const char*>(out.data()), at);
]=])

# The export copies each number from its first non-zero digit, writing the zeros before it
# itself: the same digits, found by a loop that stops on a secret.
mutant(export_early_exit key signature/encoding.cpp [=[
    digits.bytes.insert(digits.bytes.end(), bytes.begin(), bytes.end());
]=] [=[
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    digits.bytes.insert(digits.bytes.end(), zeros, 0);
    digits.bytes.insert(digits.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(zeros),
                        bytes.end());
]=])

# OpenSSL's exponentiation for public exponents, with the flag that would send it to the
# constant-time one lost from every number.
mutant(exponentiation_variable_time exponentiation signature/bignum_openssl.cpp [=[
  BN_set_flags(bn, BN_FLG_CONSTTIME);
]=] [=[
#define BN_mod_exp_mont_consttime BN_mod_exp_mont
]=])

# The constant-time flag lost from every number, with the constant-time exponentiation kept.
mutant(constant_time_flag_lost exponentiation signature/bignum_openssl.cpp [=[
  BN_set_flags(bn, BN_FLG_CONSTTIME);
]=] [=[
]=])

# The count of twos in n - 1 stops at the first word that is not zero.
mutant(s_count_early_exit key signature/prime_search.cpp [=[
    s += allZeroSoFar & TrailingZeros(word);
]=] [=[
    if (word != 0) return s + (allZeroSoFar & TrailingZeros(word));
    s += allZeroSoFar & TrailingZeros(word);
]=])

# A base drawn again while its top byte exceeds that of n - 3, as the old rejection loop did, so
# that the number of draws depends on the candidate.
mutant(base_rejection key signature/prime_search.cpp [=[
  if (auto ok = random(digits); !ok) return std::unexpected(ok.error());
]=] [=[
  while (true) {
    if (auto ok = random(digits); !ok) return std::unexpected(ok.error());
    if (digits[0] <= limbs::ToBigNum(c.baseRange).ToBytes(c.oneMont.size())[0]) break;
  }
]=])

# The base reduced modulo n - 3 by the library's division instead of scaled by a product.
mutant(base_modulo key signature/prime_search.cpp [=[
  const limbs::Words scaled =
      limbs::ShiftRight(limbs::Multiply(r, c.baseRange), 8 * digits.size(), c.baseRange.size());
  return limbs::ToBigNum(limbs::AddWord(scaled, 2));
]=] [=[
  return limbs::ToBigNum(r) % limbs::ToBigNum(c.baseRange) + BigNum::FromWord(2);
]=])

# A Miller-Rabin squaring on the numbers instead of their Montgomery forms: the library's
# product and its division.
mutant(squaring_by_division key signature/prime_search.cpp [=[
    y = c.mont.ModSquare(y);
]=] [=[
    y = c.mont.ToMont(c.mont.FromMont(y) * c.mont.FromMont(y) % c.n);
]=])

# Trial division that tests each divisor by the remainder, a division instruction, instead of a
# multiplication by its inverse.
mutant(trial_divide_remainder object signature/sieve.cpp [=[
      divisible |= kDivisibility[i].Divides(r);
]=] [=[
      divisible |= 0 - std::uint64_t{r % Divisor(i) == 0};
]=])
