// Many runs of the built binary: a thousand keys, each pair read back with OpenSSL, with no
// modulus and no prime seen twice; and eight runs started at once in one key store.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/key_checks.h"
#include "tests/support/key_reader.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"

namespace e2e {
namespace {

constexpr char kPairforge[] = PAIRFORGE_BINARY;
using PairforgeTest = NativeToolTest<kPairforge>;

// What OpenSSL reads from one pair; empty texts when the files do not hold a complete pair.
struct KeyNumbers {
  std::string modulus, prime1, prime2;
};

KeyNumbers ReadNumbers(const fs::path& privateFile, const fs::path& publicFile) {
  if (!IsCompletePair(privateFile, publicFile)) return {};
  const auto pem = ReadPem(ReadFile(privateFile));
  const Pkey key = DecodePkcs1PrivateKey(pem->der);
  return {BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_N),
          BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
          BigNumberHex(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)};
}

std::string KeyName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "k%04d", i);
  return name;
}

// One run of the key named KeyName(i) and what OpenSSL reads from its files.
struct KeyRun {
  Outcome outcome;
  KeyNumbers numbers;
};

// Runs `base` once for each of `runs` key names, at most `parallel` at a time; `beforeEach` is
// called in the worker just before its run starts. The runs by index.
template <class BeforeEach>
std::vector<KeyRun> RunAll(const Invocation& base, const fs::path& keyStore, int runs,
                           unsigned parallel, BeforeEach beforeEach) {
  std::vector<KeyRun> done(static_cast<std::size_t>(runs));
  std::atomic<int> next = 0;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < runs; i = next++) {
        const std::string name = KeyName(i);
        Invocation invocation = base;
        invocation.argv.back() = name;
        beforeEach();
        KeyRun& run = done[static_cast<std::size_t>(i)];
        run.outcome = RunChild(invocation);
        run.numbers =
            ReadNumbers(keyStore / (name + ".private.key"), keyStore / (name + ".public.key"));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return done;
}

constexpr int kKeys = 1000;

// As many runs at once as there are CPUs this process may use (taskset and cgroups narrow them),
// at most eight: the weight its test declares to ctest.
unsigned UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::thread::hardware_concurrency();
}

TEST_F(PairforgeTest, AThousandKeysAreWellFormedAndShareNoModulusAndNoPrime) {
  const Invocation base = InProject({"k"});
  const unsigned parallel = std::clamp(UsableCpus(), 1u, 8u);

  const std::vector<KeyRun> runs = RunAll(base, KeyStore(), kKeys, parallel, [] {});

  std::set<std::string> moduli, primes;
  for (int i = 0; i < kKeys; ++i) {
    const std::string name = KeyName(i);
    SCOPED_TRACE(name);
    const KeyRun& run = runs[static_cast<std::size_t>(i)];
    ExpectLoggedOnly(run.outcome, SuccessMessage(Project().string(), name));
    const KeyNumbers& numbers = run.numbers;
    ASSERT_FALSE(numbers.modulus.empty());
    moduli.insert(numbers.modulus);
    primes.insert(numbers.prime1);
    primes.insert(numbers.prime2);
  }
  EXPECT_EQ(KeyFilesIn(KeyStore()).size(), 2u * kKeys);
  EXPECT_EQ(moduli.size(), std::size_t{kKeys});
  EXPECT_EQ(primes.size(), std::size_t{2 * kKeys});
  std::cout << "keys: " << kKeys << " in " << parallel << " parallel runs, " << moduli.size()
            << " distinct moduli, " << primes.size() << " distinct primes\n";
}

constexpr int kAtOnce = 8;

// Each run has its own key name; all of them find the key store missing and make it together.
TEST_F(PairforgeTest, EightRunsAtOnceInOneKeyStoreAllSucceed) {
  const Invocation base = InProject({"k"});
  std::latch start(kAtOnce);

  const std::vector<KeyRun> runs =
      RunAll(base, KeyStore(), kAtOnce, kAtOnce, [&] { start.arrive_and_wait(); });

  std::set<std::string> moduli;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string name = KeyName(i);
    SCOPED_TRACE(name);
    const KeyRun& run = runs[static_cast<std::size_t>(i)];
    ExpectLoggedOnly(run.outcome, SuccessMessage(Project().string(), name));
    EXPECT_FALSE(run.numbers.modulus.empty());
    moduli.insert(run.numbers.modulus);
  }
  EXPECT_EQ(KeyFilesIn(KeyStore()).size(), 2u * kAtOnce);
  EXPECT_EQ(moduli.size(), std::size_t{kAtOnce});
}

}  // namespace
}  // namespace e2e
