/*
 * Judges key files by reading them back through OpenSSL, and answers with gtest results that say
 * what was wrong. The pair checks build on one another: IsNewPair asks IsOldOrNewPair, which asks
 * IsCompletePair, which compares the moduli of the two files. The files are read from disk again
 * at each step, so nothing may write them during a check. HasPemLayout looks at text alone,
 * without OpenSSL.
 */
#include "tests/support/key_checks.h"

#include <openssl/core_names.h>

#include <regex>
#include <vector>

#include "tests/support/key_reader.h"
#include "tests/support/temp_tree.h"

namespace e2e {

// Empty covers both a file without a PEM block and DER that does not decode, so test for it before
// comparing two moduli: two unreadable files would compare equal.
std::string PrivateModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

std::string PublicModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodeSpkiPublicKey(pem->der);
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

testing::AssertionResult IsCompletePair(const fs::path& privateFile, const fs::path& publicFile) {
  const std::string modulus = PrivateModulus(privateFile);
  if (modulus.empty()) return testing::AssertionFailure() << privateFile << " holds no private key";
  const auto pem = ReadPem(ReadFile(privateFile));
  // No test of `pem` is needed: the modulus above came from the same file, so it holds a PEM block
  // as long as nobody changes it in between.
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  if (EVP_PKEY_get_bits(key.get()) != 2048 || !PassesKeyCheck(key.get())) {
    return testing::AssertionFailure() << privateFile << " fails OpenSSL's key check";
  }
  // An unreadable public file ends here too, since its empty modulus differs from the one already
  // known not to be empty.
  if (PublicModulus(publicFile) != modulus) {
    return testing::AssertionFailure() << publicFile << " does not hold the private key's modulus";
  }
  if (const auto size = ReadFile(publicFile).size(); size != 459) {
    return testing::AssertionFailure() << publicFile << " is " << size << " bytes";
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult IsOldOrNewPair(const PairBefore& old, const fs::path& privateFile,
                                        const fs::path& publicFile, bool& isNew) {
  if (ReadFile(privateFile) == old.privateText && ReadFile(publicFile) == old.publicText) {
    isNew = false;
    return testing::AssertionSuccess();
  }
  // Set before the checks below, so `isNew` is true on a failure as well and means something only
  // with a success. One old file beside one new one also gets here, and fails in IsCompletePair
  // because the moduli differ.
  isNew = true;
  if (auto complete = IsCompletePair(privateFile, publicFile); !complete) return complete;
  if (PrivateModulus(privateFile) == old.modulus) {
    return testing::AssertionFailure() << "the old key in files that changed";
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult IsNewPair(const PairBefore& old, const fs::path& privateFile,
                                   const fs::path& publicFile) {
  bool isNew = false;
  if (auto either = IsOldOrNewPair(old, privateFile, publicFile, isNew); !either) return either;
  // The check above also accepts an untouched old pair, so success alone does not prove that the
  // run replaced it.
  if (!isNew) return testing::AssertionFailure() << "the old pair, untouched";
  return testing::AssertionSuccess();
}

testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label) {
  if (text.find('\r') != std::string::npos) return testing::AssertionFailure() << "has a CR";
  if (text.empty() || text.back() != '\n') {
    return testing::AssertionFailure() << "does not end with LF";
  }
  std::vector<std::string> lines;
  // The text is known to end with LF, so find always succeeds and `end + 1` cannot wrap. "a\nb\n"
  // gives "a" and "b", with no empty line at the end.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3) return testing::AssertionFailure() << "too few lines";
  if (lines.front() != "-----BEGIN " + label + "-----") {
    return testing::AssertionFailure() << "first line \"" << lines.front() << "\"";
  }
  if (lines.back() != "-----END " + label + "-----") {
    return testing::AssertionFailure() << "last line \"" << lines.back() << "\"";
  }
  static const std::regex kBase64("[A-Za-z0-9+/]+={0,2}");
  std::size_t characters = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // With 9 lines, the base64 is at indexes 1 to 7, and 7 + 2 == 9 marks the last, the one line
    // that may be shorter than 64.
    const bool last = i + 2 == lines.size();
    if (!std::regex_match(line, kBase64) || line.size() > 64 || (!last && line.size() != 64)) {
      return testing::AssertionFailure() << "line " << i + 1 << " \"" << line << "\"";
    }
    characters += line.size();
  }
  // Full lines hold 64 characters, a multiple of 4, so it is the last line's length that decides:
  // 8 passes, 7 does not.
  if (characters % 4 != 0) return testing::AssertionFailure() << "base64 length " << characters;
  return testing::AssertionSuccess();
}

}  // namespace e2e
