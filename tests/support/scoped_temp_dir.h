/*
 * Claims a randomly named directory on construction and deletes the tree on destruction; copying
 * is barred, since two owners would remove the same directory.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace testing_support {

/// A fresh directory under the system's temporary directory, removed with everything in it
/// when the object dies.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::random_device seed;
    std::mt19937_64 gen(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("pairforge-test-" + std::to_string(gen()));
      // False means the name is already taken, so another is drawn; other failures throw.
      if (std::filesystem::create_directory(path_)) break;
    }
    path_ = std::filesystem::canonical(path_);
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    // A case may have taken the owner's rights from the directory, which would stop the removal.
    // The error codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
