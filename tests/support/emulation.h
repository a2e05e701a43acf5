#pragma once

// The end-to-end suite of this host run against the tool of a Linux cross build (the arm64-e2e
// preset): every program file built for another machine is started under qemu-user, with the
// target's sysroot as the root it loads its libraries from. The build names the emulator and
// the sysroot; elsewhere both are empty and every program runs as it is.

#include <string>
#include <vector>

namespace e2e {

/// Whether this suite runs programs of another machine under an emulator.
inline constexpr bool kEmulated = sizeof(PAIRFORGE_TEST_EMULATOR) > 1;

/// Under emulation, leaves the current test out, saying why: for what the emulator changes in
/// a run, not for anything about the program.
#define PAIRFORGE_SKIP_UNDER_EMULATION(why) \
  if (::e2e::kEmulated) GTEST_SKIP() << "under qemu-user: " << (why)

/// Under emulation, the native count `n` divided by `by`: for the tests that make many keys, each
/// of which takes some ten times longer there. Natively `n`.
constexpr int UnderEmulationDividedBy(int n, int by) { return kEmulated ? n / by : n; }

/// What to execute for `executable` run with `argv`: the same, or, for a program built for
/// another machine than this one, the emulator, whose argv names the program and passes it
/// `argv` unchanged. Fills `command` with the argv to execute and returns the file. With
/// `asOtherUser` the emulator loads the program's libraries from a copy of the sysroot that
/// every user may read.
std::string EmulatedCommand(const std::string& executable, const std::vector<std::string>& argv,
                            bool asOtherUser, std::vector<std::string>& command);

/// The argv with which another program (nohup, a shell) starts `program` with `argv`, whose
/// first entry names the program: `argv` itself, or the emulator's argv for it, which names the
/// emulator first.
std::vector<std::string> ArgvStarting(const std::string& program,
                                      const std::vector<std::string>& argv);

}  // namespace e2e
