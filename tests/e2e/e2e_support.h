#pragma once

// What the end-to-end suites share: running the installed binary in a case's own tree, reading
// that tree back, and judging the one log line.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "key_reader.h"
#include "tests/support/scoped_temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;
using testing_support::ScopedTempDir;

inline const std::string kSuccess = "密钥生成成功，请查看 ";
inline const std::string kUsage = "需要一个参数";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

inline unsigned ModeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", mode);
  return text;
}

// Every entry below `root`, relative to it; directories end with a slash.
inline std::set<std::string> ListTree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    entries.insert(name);
  }
  return entries;
}

// The regular files named *.key below `root`, relative to it.
inline std::set<std::string> KeyFilesIn(const fs::path& root) {
  std::set<std::string> keys;
  for (const std::string& entry : ListTree(root)) {
    if (entry.ends_with(".key") && fs::is_regular_file(root / entry)) keys.insert(entry);
  }
  return keys;
}

// The tool looks upward for go.mod; one above our temporary root would decide the answer of a
// case that expects to fall back to the program's own directory.
inline bool GoModAbove(const fs::path& root) {
  for (fs::path dir = root.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / "go.mod")) return true;
    if (dir == dir.parent_path()) return false;
  }
}

// `text` with every placeholder (such as "{t}") replaced by its value.
inline std::string Substitute(std::string text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

inline std::string Expand(const std::string& text, const fs::path& root) {
  return Substitute(text, {{"{t}", root.string()}});
}

// The message of the one line the tool logs: local date and time, a space, the message, a
// newline. A message that holds `lineFeeds` line feeds of its own (a key name may) spreads the
// line over more.
inline testing::AssertionResult LogMessage(const std::string& err, std::ptrdiff_t lineFeeds,
                                           std::string& message) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  if (err.empty() || err.back() != '\n' ||
      std::count(err.begin(), err.end(), '\n') != lineFeeds + 1) {
    return testing::AssertionFailure() << "stderr is not exactly one line: \"" << err << "\"";
  }
  std::smatch stamp;
  if (!std::regex_search(err, stamp, kStamp)) {
    return testing::AssertionFailure() << "no date and time before the message: \"" << err << "\"";
  }
  const auto start = static_cast<std::size_t>(stamp.length(0));
  message = err.substr(start, err.size() - start - 1);
  return testing::AssertionSuccess();
}

inline testing::AssertionResult IsOneLogLine(const std::string& err, const std::string& message) {
  std::string got;
  if (auto line = LogMessage(err, std::count(message.begin(), message.end(), '\n'), got); !line) {
    return line;
  }
  if (got != message) {
    return testing::AssertionFailure() << "message\n  got:  " << got << "\n  want: " << message;
  }
  return testing::AssertionSuccess();
}

// The same, for a message made of `prefix` and then the system's text for a failure, which
// must not be empty and whose wording is not checked.
inline testing::AssertionResult IsOneLogLineWithSystemText(const std::string& err,
                                                           const std::string& prefix) {
  std::string got;
  if (auto line = LogMessage(err, 0, got); !line) return line;
  if (!got.starts_with(prefix) || got.size() == prefix.size()) {
    return testing::AssertionFailure()
           << "message\n  got:  " << got << "\n  want: " << prefix << "<system text>";
  }
  return testing::AssertionSuccess();
}

// Whatever happened, the tool ends with status 0, says nothing on stdout and logs one line.
inline void ExpectLoggedOnly(const Outcome& outcome, const std::string& message) {
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(IsOneLogLine(outcome.err, message));
}

inline std::string SuccessMessage(const std::string& project, const std::string& keyName) {
  return kSuccess + project + "/static/keystore/" + keyName + ".***.key";
}

// Only what the tool needs, plus the sanitizers' settings when the suite runs under them.
inline Invocation MakeInvocation(const fs::path& root, const fs::path& executable,
                                 std::vector<std::string> argv) {
  Invocation invocation;
  invocation.executable = executable.string();
  invocation.argv = std::move(argv);
  invocation.env = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      invocation.env.push_back(std::string(name) + "=" + value);
  }
  invocation.cwd = root.string();
  invocation.writableRoot = root.string();
  return invocation;
}

// The modulus of the key in a private (PKCS #1) or public (SubjectPublicKeyInfo) key file;
// empty when the file does not hold one.
inline std::string PrivateModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

inline std::string PublicModulus(const fs::path& file) {
  const auto pem = ReadPem(ReadFile(file));
  if (!pem) return {};
  const Pkey key = DecodeSpkiPublicKey(pem->der);
  return key ? BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N) : std::string();
}

// No run may leave a key store at the top of the host's file system, which is where an empty
// project path would put it. Runs as root are confined where the host allows it; this catches
// what confinement could not stop.
class HostGuard {
 public:
  HostGuard() : existed_(fs::exists("/static")) {}
  ~HostGuard() {
    if (!existed_ && fs::exists("/static")) ADD_FAILURE() << "a run created /static on the host";
  }

 private:
  bool existed_;
};

// Root passes every permission check, so cases about permissions run the program as nobody when
// we are root, after handing the case's tree (already made) to nobody, and as ourselves
// otherwise. Gives why that is impossible, or "".
inline std::string RunWithoutPrivileges(Invocation& invocation, const fs::path& root) {
  if (::geteuid() != 0) return "";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "running as root, and there is no user nobody to run as";
  invocation.identity = Identity{nobody->pw_uid, nobody->pw_gid};
  std::vector<fs::path> tree = {root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) tree.push_back(entry.path());
  for (const fs::path& path : tree) {
    if (::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      return "chown " + path.string() + ": " + std::strerror(errno);
    }
  }
  return "";
}

// True once the process has a handler of its own for `sig`: from then on the program, not the
// loader, decides what the signal does.
inline bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

// The fixture of the suites that run the native tool; the Wine suite has its own.
#if defined(PAIRFORGE_BINARY)
class PairforgeTest : public testing::Test {
 protected:
  const fs::path& Root() const { return tmp_.path(); }

  // A copy of the built binary at root/relative, so that argv[0] names a real program file.
  // `from` is the tool itself unless a case needs the test copy.
  fs::path Install(const std::string& relative, const fs::path& from = PAIRFORGE_BINARY) const {
    const fs::path target = Root() / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(from, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
  }

  // The usual project: <root>/proj with a go.mod, the program in its bin directory.
  fs::path Project() const { return Root() / "proj"; }
  fs::path KeyStore() const { return Project() / "static" / "keystore"; }
  Invocation InProject(std::vector<std::string> args,
                       const fs::path& from = PAIRFORGE_BINARY) const {
    WriteFile(Project() / "go.mod", "module example.com/proj\n");
    const fs::path program = Install("proj/bin/pairforge", from);
    args.insert(args.begin(), program.string());
    return MakeInvocation(Root(), program, std::move(args));
  }

 private:
  HostGuard guard_;
  ScopedTempDir tmp_;
};
#endif

// A complete pair as OpenSSL reads it: a PKCS #1 private key of 2048 bits that passes OpenSSL's
// own check, and a 459-byte SubjectPublicKeyInfo with the same modulus.
inline testing::AssertionResult IsCompletePair(const fs::path& privateFile,
                                               const fs::path& publicFile) {
  const std::string modulus = PrivateModulus(privateFile);
  if (modulus.empty()) return testing::AssertionFailure() << privateFile << " holds no private key";
  const auto pem = ReadPem(ReadFile(privateFile));
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  if (EVP_PKEY_get_bits(key.get()) != 2048 || !PassesKeyCheck(key.get())) {
    return testing::AssertionFailure() << privateFile << " fails OpenSSL's key check";
  }
  if (PublicModulus(publicFile) != modulus) {
    return testing::AssertionFailure() << publicFile << " does not hold the private key's modulus";
  }
  if (const auto size = ReadFile(publicFile).size(); size != 459) {
    return testing::AssertionFailure() << publicFile << " is " << size << " bytes";
  }
  return testing::AssertionSuccess();
}

// PEM as the common encoders write it: BEGIN line, base64 in lines of 64 but the last (1 to 64),
// END line, LF after every line and no CR anywhere.
inline testing::AssertionResult HasPemLayout(const std::string& text, const std::string& label) {
  if (text.find('\r') != std::string::npos) return testing::AssertionFailure() << "has a CR";
  if (text.empty() || text.back() != '\n') {
    return testing::AssertionFailure() << "does not end with LF";
  }
  std::vector<std::string> lines;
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
    const bool last = i + 2 == lines.size();
    if (!std::regex_match(line, kBase64) || line.size() > 64 || (!last && line.size() != 64)) {
      return testing::AssertionFailure() << "line " << i + 1 << " \"" << line << "\"";
    }
    characters += line.size();
  }
  if (characters % 4 != 0) return testing::AssertionFailure() << "base64 length " << characters;
  return testing::AssertionSuccess();
}

template <typename Case>
inline std::string CaseName(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

}  // namespace e2e
