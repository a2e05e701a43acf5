#include "tests/support/emulation.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "tests/support/scoped_temp_dir.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

// The ELF header's machine field (e_machine), in the file's own byte order; 0 for a file that
// is not an ELF file.
std::uint16_t ElfMachine(const std::string& path) {
  std::array<unsigned char, 20> header{};
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return 0;
  const bool bigEndian = header[5] == 2;  // EI_DATA: ELFDATA2MSB
  return static_cast<std::uint16_t>(bigEndian ? header[18] << 8 | header[19]
                                              : header[19] << 8 | header[18]);
}

// The sysroot may lie below a home that only its owner may enter, where a run as another user
// could not load the program's libraries: this is a copy that every user may read, of hard
// links where the file system allows. (Its links are relative, as scripts/cross-sysroot leaves
// them.)
class ReadableCopy {
 public:
  explicit ReadableCopy(const fs::path& root) {
    const fs::path from = fs::canonical(root);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::end(it); ++it) {
      const fs::path relative = it->path().lexically_relative(from);
      if (relative == "usr/include" || relative == "usr/share") {
        it.disable_recursion_pending();  // nothing a program loads
        continue;
      }
      const fs::path to = copy_.path() / relative;
      if (it->is_symlink()) {
        fs::create_symlink(fs::read_symlink(it->path()), to);
      } else if (it->is_directory()) {
        fs::create_directory(to);
        fs::permissions(to, kEveryoneEnters);
      } else {
        std::error_code crossDevice;
        fs::create_hard_link(it->path(), to, crossDevice);
        if (crossDevice) fs::copy_file(it->path(), to);
      }
    }
    fs::permissions(copy_.path(), kEveryoneEnters);
  }

  std::string str() const { return copy_.str(); }

 private:
  static constexpr fs::perms kEveryoneEnters = fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec;
  testing_support::ScopedTempDir copy_;
};

}  // namespace

std::string EmulatedCommand(const std::string& executable, const std::vector<std::string>& argv,
                            bool asOtherUser, std::vector<std::string>& command) {
  static const std::uint16_t host = ElfMachine("/proc/self/exe");
  const std::uint16_t machine = kEmulated ? ElfMachine(executable) : 0;
  if (machine == 0 || machine == host) {
    command = argv;
    return executable;
  }
  // qemu-user hands the program argv[0] as -0 gives it; it always has one.
  std::string root = PAIRFORGE_TEST_EMULATOR_ROOT;
  if (asOtherUser) {
    static const ReadableCopy copy(root);  // made once a process, removed at its exit
    root = copy.str();
  }
  command = {PAIRFORGE_TEST_EMULATOR, "-L", root};
  if (!argv.empty()) command.insert(command.end(), {"-0", argv[0]});
  command.push_back(executable);
  if (!argv.empty()) command.insert(command.end(), argv.begin() + 1, argv.end());
  return PAIRFORGE_TEST_EMULATOR;
}

std::vector<std::string> ArgvStarting(const std::string& program,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  EmulatedCommand(program, argv, false, command);
  return command;
}

}  // namespace e2e
