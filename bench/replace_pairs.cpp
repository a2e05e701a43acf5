// Times the replacement of a key pair alone, without key generation: N rounds of StagedFiles'
// Stage (private key), Stage (public key) and Commit over the pair in the directory given. The
// windows preset builds it beside pairforge.exe, so that one Wine prefix can time two builds:
//
//   wine64 build/windows/replace_pairs.exe 'Z:\tmp\store' 200
//
// prints the mean time of one pair's replacement in milliseconds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/replacement/transaction.h"

int main(int argc, char** argv) {
  if (argc != 3) return 127;
  const std::string dir = argv[1];
  const int rounds = std::atoi(argv[2]);
  if (rounds < 1) return 127;
  // Key files of about the sizes the tool writes.
  const std::string privateKey(1675, 'p');
  const std::string publicKey(459, 'q');
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    platform::fs::StagedFiles files;
    auto done = files.Stage(dir + "/api.private.key", privateKey, 0600);
    if (done) done = files.Stage(dir + "/api.public.key", publicKey, 0666);
    if (done) done = files.Commit();
    if (!done) {
      std::fprintf(stderr, "round %d: %s\n", round, done.error().message.c_str());
      return 1;
    }
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  std::printf("%.3f ms per pair\n", spent.count() / rounds);
  return 0;
}
