#pragma once

// What the end-to-end suites check after a run of the tool, whichever build of it ran: the log
// line, the tree it left, and the key files, read with OpenSSL.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace e2e {

inline const std::string kSuccess = "密钥生成成功，请查看 ";
inline const std::string kUsage = "需要一个参数";

std::string ReadFile(const std::filesystem::path& path);

/// Makes the parent directories too; writes the bytes as they are.
void WriteFile(const std::filesystem::path& path, const std::string& contents);

/// Every entry below `root`, relative to it, with "/" between names; directories end with "/".
std::set<std::string> ListTree(const std::filesystem::path& root);

/// The regular files named *.key below `root`, relative to it.
std::set<std::string> KeyFilesIn(const std::filesystem::path& root);

/// The one line the tool logs: local date and time, a space, the message, a newline.
testing::AssertionResult IsOneLogLine(const std::string& err, const std::string& message);

/// The same, for a message made of `prefix` and then the system's text for a failure, which
/// must not be empty and whose wording is not checked.
testing::AssertionResult IsOneLogLineWithSystemText(const std::string& err,
                                                    const std::string& prefix);

/// Names the rows of a parameterised suite by their `name` field.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

/// Whatever happened, the tool ends with status 0, says nothing on stdout and logs one line.
void ExpectLoggedOnly(const Outcome& outcome, const std::string& message);

/// `text` with every placeholder (such as "{t}") replaced by its value.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values);

/// True when a go.mod lies above `root`. The tool looks upward for one; one above a test's tree
/// would decide the answer of a case that expects to fall back to the program's own directory.
bool GoModAbove(const std::filesystem::path& root);

/// No run may leave a key store at the top of the host's file system, which is where an empty
/// project path would put it. Runs as root are confined where the host allows it; this catches
/// what confinement could not stop.
class HostGuard {
 public:
  HostGuard() : existed_(std::filesystem::exists("/static")) {}
  ~HostGuard() {
    if (!existed_ && std::filesystem::exists("/static")) {
      ADD_FAILURE() << "a run created /static on the host";
    }
  }

 private:
  bool existed_;
};

/// The success message naming `project` and `keyName`.
std::string SuccessMessage(const std::string& project, const std::string& keyName);

/// The modulus of the key in a private (PKCS #1) or public (SubjectPublicKeyInfo) key file;
/// empty when the file does not hold one.
std::string PrivateModulus(const std::filesystem::path& file);
std::string PublicModulus(const std::filesystem::path& file);

/// PEM as the common encoders write it: BEGIN line, base64 in lines of 64 but the last (1 to
/// 64), END line, LF after every line and no CR anywhere.
testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label);

}  // namespace e2e
