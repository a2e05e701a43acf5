#pragma once

// A file system without hard links or modes (FAT, exFAT) made in an image and mounted through
// FUSE on a case's directory for the life of the case, so that a key store can lie on it.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

/// How one kind of image is made and mounted: the programs that needs, and a sh script that,
/// run in the directory above the mount point, makes image.img there and mounts it on "$1".
/// Where it needs a loop device, it writes the device's name to a file "loop" there.
struct FuseImageKind {
  const char* name;
  std::vector<std::string> tools;
  const char* script;
};

/// For a table of kinds: the kind's name.
void PrintTo(const FuseImageKind& kind, std::ostream* os);

/// FAT through fusefat: no hard links, and no modes at all (every chmod fails with ENOSYS).
extern const FuseImageKind kFatImage;
/// exFAT through exfat-fuse, on a loop device, which exfat-fuse wants when run as root.
extern const FuseImageKind kExFatImage;

/// An image mounted on a directory until this goes: the directory is unmounted then (lazily,
/// should a file in it still be open) and the loop device, where one was taken, freed.
class FuseImage {
 public:
  FuseImage() = default;
  ~FuseImage();
  FuseImage(const FuseImage&) = delete;
  FuseImage& operator=(const FuseImage&) = delete;

  /// Why `kind` can't be mounted on this host (not root, no /dev/fuse, a tool missing), or "".
  static std::string Unavailable(const FuseImageKind& kind);

  /// Makes `dir` if it is missing, the image beside it, and mounts the image on it; gives why
  /// that failed, with what the script said, or "".
  std::string Mount(const FuseImageKind& kind, const std::filesystem::path& dir);

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace e2e
