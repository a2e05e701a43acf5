#pragma once

// Judgements on the key files a run leaves, made with the OpenSSL readers of key_reader.h.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace e2e {

/// The modulus of the key in a private (PKCS #1) key file, in upper-case hexadecimal; empty
/// when the file does not hold one.
std::string PrivateModulus(const std::filesystem::path& file);

/// The same for a public (SubjectPublicKeyInfo) key file.
std::string PublicModulus(const std::filesystem::path& file);

/// A complete pair as OpenSSL reads it: a PKCS #1 private key of 2048 bits that passes
/// OpenSSL's own check, and a 459-byte SubjectPublicKeyInfo with the same modulus.
testing::AssertionResult IsCompletePair(const std::filesystem::path& privateFile,
                                        const std::filesystem::path& publicFile);

/// What a key store holds after runs of the key name "api" alone, as ListTree gives it.
inline const std::set<std::string> kApiPairOnly = {"api.private.key", "api.public.key"};

/// A pair as it stood before a run over it: its two files' texts and its modulus.
struct PairBefore {
  std::string privateText;
  std::string publicText;
  std::string modulus;
};

/// What a run over `old` may leave at its names: `old` untouched (`isNew` false) or a new
/// complete pair (`isNew` true), never a mix or a part.
testing::AssertionResult IsOldOrNewPair(const PairBefore& old,
                                        const std::filesystem::path& privateFile,
                                        const std::filesystem::path& publicFile, bool& isNew);

/// A new complete pair in place of `old`.
testing::AssertionResult IsNewPair(const PairBefore& old, const std::filesystem::path& privateFile,
                                   const std::filesystem::path& publicFile);

/// PEM as the common encoders write it: BEGIN line, base64 in lines of 64 but the last (1 to
/// 64), END line, LF after every line and no CR anywhere.
testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label);

}  // namespace e2e
