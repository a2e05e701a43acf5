/*
 * Gives the docs tests their texts: files read byte for byte, and the manual page as groff writes
 * it into a pipe, all located under one root path set at build time.
 */
#include "tests/docs/documents.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace docs {

const std::filesystem::path& SourceRoot() {
  static const std::filesystem::path root = PAIRFORGE_SOURCE_DIR;
  return root;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RenderedManPage() {
  // The 2000n line length keeps a long tag on one line, and -P hands its options to groff's output
  // driver, which then leaves out bold, underline and colour sequences.
  const std::string command = std::string(GROFF_PROGRAM) +
                              " -man -Tutf8 -rLL=2000n -rHY=0 -P-cbou '" +
                              (SourceRoot() / "doc/pairforge.1.in").string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace docs
