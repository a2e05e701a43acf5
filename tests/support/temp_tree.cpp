/*
 * File helpers for a case's tree, plus a guard on the host's own /static. Listings are relative to
 * the given root, which lets KeyFilesIn join them back to it and callers compare them with fixed
 * sets.
 */
#include "tests/support/temp_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace e2e {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, without an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

unsigned ModeOf(const fs::path& path) {
  struct stat st;
  // A failed stat can't be told from a mode of 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", mode);
  return text;
}

std::set<std::string> ListTree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // is_directory follows links, so a link to a directory needs the second test to be listed
    // without a slash.
    if (entry.is_directory() && !entry.is_symlink()) name += '/';
    entries.insert(name);
  }
  return entries;
}

std::set<std::string> KeyFilesIn(const fs::path& root) {
  std::set<std::string> keys;
  for (const std::string& entry : ListTree(root)) {
    if (entry.ends_with(".key") && fs::is_regular_file(root / entry)) keys.insert(entry);
  }
  return keys;
}

bool GoModAbove(const fs::path& root) {
  // Starts above root, so root's own go.mod doesn't count. The top directory is its own parent,
  // which ends the loop after it has been checked.
  for (fs::path dir = root.parent_path();; dir = dir.parent_path()) {
    if (fs::exists(dir / "go.mod")) return true;
    if (dir == dir.parent_path()) return false;
  }
}

std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      // Skips the inserted text; a value containing its own name would otherwise be replaced
      // forever.
      at += value.size();
    }
  }
  return text;
}

std::string Expand(const std::string& text, const fs::path& root) {
  return Substitute(text, {{"{t}", root.string()}});
}

HostGuard::HostGuard() : existed_(fs::exists("/static")) {}

HostGuard::~HostGuard() {
  if (!existed_ && fs::exists("/static")) ADD_FAILURE() << "a run created /static on the host";
}

}  // namespace e2e
