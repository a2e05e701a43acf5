#pragma once

// How many CPUs a test keeps busy, stated in the test's own declaration:
//
//   TEST_F_CPUS(2, FaultTest, InterruptAtARandomMoment...) { ... }
//
// declares FaultTest.InterruptAtARandomMoment... as TEST_F would, and records that it keeps two
// CPUs busy (a program and a watcher that never pauses, a program and its tracer, runs side by
// side). The weight is an argument of the declaration, so it goes wherever the test goes and a
// renamed test keeps it. Every test without one takes its binary's weight (one CPU unless
// pairforge_discover_tests gives the binary another).
//
// The build asks each test binary for its weights once it is linked: run with
// PAIRFORGE_LIST_TEST_CPUS set (and a filter that runs nothing), the binary prints one line
// "pairforge-test-cpus: <suite>.<test> <cpus>" for each declared weight, and cmake/Testing.cmake
// hands the weights to ctest as resource groups of test-cpus.json. For TEST_P_CPUS the weight
// holds for every row of every instantiation.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testing_support {

struct DeclaredCpus {
  const char* suite;
  const char* test;
  int cpus;
};

inline std::vector<DeclaredCpus>& DeclaredCpusOfThisBinary() {
  static std::vector<DeclaredCpus> declared;
  return declared;
}

// Prints the declared weights when the build asks for them. A listener, because GoogleTest
// calls it from main, after every test of the binary (and so every weight) is registered.
class DeclaredCpusPrinter : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    if (std::getenv("PAIRFORGE_LIST_TEST_CPUS") == nullptr) return;
    for (const DeclaredCpus& d : DeclaredCpusOfThisBinary()) {
      std::printf("pairforge-test-cpus: %s.%s %d\n", d.suite, d.test, d.cpus);
    }
    std::fflush(stdout);
  }
};

// Records a weight; called while the binary's tests are registered, before main.
inline bool DeclareCpus(const char* suite, const char* test, int cpus) {
  if (DeclaredCpusOfThisBinary().empty()) {
    testing::UnitTest::GetInstance()->listeners().Append(new DeclaredCpusPrinter);
  }
  DeclaredCpusOfThisBinary().push_back({suite, test, cpus});
  return true;
}

}  // namespace testing_support

#define PAIRFORGE_DECLARE_CPUS_(cpus, suite, test)                   \
  [[maybe_unused]] static const bool suite##_##test##_DeclaredCpus = \
      ::testing_support::DeclareCpus(#suite, #test, cpus)

/// TEST_F(suite, test) that keeps `cpus` CPUs busy.
#define TEST_F_CPUS(cpus, suite, test)        \
  PAIRFORGE_DECLARE_CPUS_(cpus, suite, test); \
  TEST_F(suite, test)

/// TEST_P(suite, test) whose every row keeps `cpus` CPUs busy.
#define TEST_P_CPUS(cpus, suite, test)        \
  PAIRFORGE_DECLARE_CPUS_(cpus, suite, test); \
  TEST_P(suite, test)
