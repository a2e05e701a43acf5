#pragma once

// Judgements on the key files a run leaves, made with the OpenSSL readers of key_reader.h.

#include <gtest/gtest.h>

#include <filesystem>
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

/// PEM as the common encoders write it: BEGIN line, base64 in lines of 64 but the last (1 to
/// 64), END line, LF after every line and no CR anywhere.
testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label);

}  // namespace e2e
