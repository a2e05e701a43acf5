/*
 * Makes a small image file, formats it and mounts it through FUSE by running a kind's sh script as
 * a child process. A caller asks Unavailable first, then calls Mount; the destructor unmounts. The
 * image, the log and the loop file, where there is one, lie in the mount point's parent, which has
 * to exist until the destructor has run.
 */
#include "tests/support/fuse_image.h"

#include <unistd.h>

#include <chrono>

#include "tests/support/child_process.h"
#include "tests/support/temp_tree.h"

namespace e2e {

const FuseImageKind kFatImage = {
    "Fat",
    {"/usr/sbin/mkfs.fat", "/usr/bin/fusefat", "/usr/bin/fusermount"},
    "truncate -s 16M image.img && mkfs.fat image.img && fusefat -o rw+ image.img \"$1\""};

const FuseImageKind kExFatImage = {
    "ExFat",
    {"/usr/sbin/mkfs.exfat", "/usr/sbin/losetup", "/usr/sbin/mount.exfat-fuse",
     "/usr/bin/fusermount"},
    "truncate -s 16M image.img && mkfs.exfat image.img && losetup -f --show image.img >loop && "
    "mount.exfat-fuse \"$(cat loop)\" \"$1\""};

void PrintTo(const FuseImageKind& kind, std::ostream* os) { *os << kind.name; }

namespace {

// `script` run by sh in `cwd` with `dir` as $1.
Outcome Shell(const std::string& script, const fs::path& cwd, const fs::path& dir) {
  Invocation invocation;
  invocation.executable = "/bin/sh";
  // The second "sh" becomes $0, which puts the directory at $1; handed over as an argument, it
  // needs no quoting inside the script text.
  invocation.argv = {"sh", "-c", script, "sh", dir.string()};
  invocation.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  invocation.cwd = cwd.string();
  invocation.timeout = Stretched(std::chrono::seconds(120));
  return RunChild(invocation);
}

}  // namespace

std::string FuseImage::Unavailable(const FuseImageKind& kind) {
  if (::geteuid() != 0) return "mounting a file system needs root here";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount with";
  for (const std::string& tool : kind.tools) {
    if (!fs::exists(tool)) return tool + " is not installed";
  }
  return "";
}

std::string FuseImage::Mount(const FuseImageKind& kind, const fs::path& dir) {
  dir_ = dir;
  fs::create_directories(dir);
  const fs::path log = dir.parent_path() / "mount.log";
  const Outcome made =
      Shell(std::string(kind.script) + " >" + log.string() + " 2>&1", dir.parent_path(), dir);
  if (!made.exited || made.status != 0) return "could not mount the image: " + ReadFile(log);
  mounted_ = true;
  return "";
}

FuseImage::~FuseImage() {
  if (mounted_) {
    // Unmounting comes first because the file system still uses the loop device. The `;` goes on
    // to losetup whatever fusermount returned, and the -f test skips it where no loop file was
    // written, as for FAT.
    Shell("fusermount -u -z \"$1\" >/dev/null 2>&1; [ ! -f loop ] || losetup -d \"$(cat loop)\"",
          dir_.parent_path(), dir_);
  }
}

}  // namespace e2e
