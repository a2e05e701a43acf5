/*
 * Helpers that judge a finished run from what it left behind: its captured output, its directory
 * tree and its key files. The log checks share one parser, which strips the timestamp before the
 * message is compared, and the modulus readers go from file bytes through PEM and DER to an
 * OpenSSL key. Log and layout checks return an AssertionResult carrying the reason for a mismatch,
 * so the calling test decides whether to stop.
 */
#include "checks.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "key_reader.h"

namespace e2e {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::set<std::string> ListTree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // is_directory follows symlinks, so the second test keeps a link to a directory from being
    // listed as a directory.
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    entries.insert(name);
  }
  return entries;
}

std::set<std::string> KeyFilesIn(const fs::path& root) {
  std::set<std::string> keys;
  for (const std::string& entry : ListTree(root)) {
    // Directory entries end in "/", so a directory named x.key fails the suffix test.
    // is_regular_file follows links, so a link to a regular file counts.
    if (entry.ends_with(".key") && fs::is_regular_file(root / entry)) keys.insert(entry);
  }
  return keys;
}

namespace {

// The message of the one line in `err`, after its date and time.
testing::AssertionResult LogMessage(const std::string& err, std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (err.empty() || err.back() != '\n' || std::count(err.begin(), err.end(), '\n') != 1) {
    return testing::AssertionFailure() << "stderr is not exactly one line: \"" << err << "\"";
  }
  std::smatch stamp;
  if (!std::regex_search(err, stamp, kStamp)) {
    return testing::AssertionFailure() << "no date and time before the message: \"" << err << "\"";
  }
  const auto start = static_cast<std::size_t>(stamp.length(0));
  // The stamp takes 20 characters and the final line feed one: for a 23-character line, substr(20,
  // 2) gives the two-character message.
  message = err.substr(start, err.size() - start - 1);
  return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult IsOneLogLine(const std::string& err, const std::string& message) {
  std::string got;
  if (auto line = LogMessage(err, got); !line) return line;
  if (got != message) {
    return testing::AssertionFailure() << "message\n  got:  " << got << "\n  want: " << message;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult IsOneLogLineWithSystemText(const std::string& err,
                                                    const std::string& prefix) {
  std::string got;
  if (auto line = LogMessage(err, got); !line) return line;
  // Equal sizes mean that nothing follows the prefix, so the system text is missing.
  if (!got.starts_with(prefix) || got.size() == prefix.size()) {
    return testing::AssertionFailure()
           << "message\n  got:  " << got << "\n  want: " << prefix << "<system text>";
  }
  return testing::AssertionSuccess();
}

void ExpectLoggedOnly(const Outcome& outcome, const std::string& message) {
  // EXPECT rather than ASSERT, so one bad run reports its status, stdout and log line together.
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLine(outcome.err, message));
}

std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Steps past the inserted value, so a value containing its own placeholder is not expanded
      // again. Later pairs do still search the text that earlier ones inserted.
      at += value.size();
    }
  }
  return text;
}

bool GoModAbove(const fs::path& root) {
  // Starts at the parent, so a go.mod in `root` itself does not count.
  for (fs::path dir = root.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / "go.mod")) return true;
    // The top directory is its own parent, which ends the climb after it too has been checked.
    if (dir == dir.parent_path()) return false;
  }
}

std::string SuccessMessage(const std::string& project, const std::string& keyName) {
  return kSuccess + project + "/static/keystore/" + keyName + ".***.key";
}

std::string PrivateModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  // Hex text lets a test compare this with PublicModulus to see whether two files belong together.
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

std::string PublicModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodeSpkiPublicKey(pem->der);
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label) {
  if (text.find('\r') != std::string::npos) return testing::AssertionFailure() << "has a CR";
  if (text.empty() || text.back() != '\n') {
    return testing::AssertionFailure() << "does not end with LF";
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    // Always finds a line feed, because the text was checked to end with one; the last line
    // therefore adds no empty entry.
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
    // With five lines the body is indexes 1 to 3, and only 3 may be shorter than 64.
    const bool last = i + 2 == lines.size();
    if (!std::regex_match(line, kBase64) || line.size() > 64 || (!last && line.size() != 64)) {
      return testing::AssertionFailure() << "line " << i + 1 << " \"" << line << "\"";
    }
    characters += line.size();
  }
  // Full lines hold 64 characters, a multiple of 4, so a remainder can only come from the last
  // body line.
  if (characters % 4 != 0) return testing::AssertionFailure() << "base64 length " << characters;
  return testing::AssertionSuccess();
}

}  // namespace e2e
