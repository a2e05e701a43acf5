#pragma once

// Random moments that a failure can be replayed at: a test that draws them says its seed, and
// takes it from PAIRFORGE_TEST_SEED where that is set.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace testing_support {

/// A random engine seeded from PAIRFORGE_TEST_SEED where that is set, and afresh otherwise. The
/// seed goes to standard output, and into the message of every failure while the object lives:
/// "PAIRFORGE_TEST_SEED=<seed>" before the test's command runs it again with the same draws.
class TestRandom {
 public:
  TestRandom() : seed_(ChooseSeed()), engine_(seed_), trace_(__FILE__, __LINE__, Replay()) {
    std::cout << "random moments of seed " << seed_ << " (" << Replay() << " replays them)\n";
  }

  std::uint64_t seed() const { return seed_; }
  std::mt19937_64& engine() { return engine_; }

 private:
  static std::uint64_t ChooseSeed() {
    if (const char* given = std::getenv("PAIRFORGE_TEST_SEED"); given != nullptr && *given) {
      return std::strtoull(given, nullptr, 10);
    }
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }
  std::string Replay() const { return "PAIRFORGE_TEST_SEED=" + std::to_string(seed_); }

  std::uint64_t seed_;
  std::mt19937_64 engine_;
  testing::ScopedTrace trace_;
};

}  // namespace testing_support
