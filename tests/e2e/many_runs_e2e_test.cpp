// Many runs of the built binary: a thousand keys, each pair read back with OpenSSL, with no
// modulus and no prime seen twice; eight runs started at once in one key store; and rounds of
// runs of one key name at once, on one CPU.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/key_checks.h"
#include "tests/support/key_reader.h"
#include "tests/support/log_line.h"
#include "tests/support/native_run.h"
#include "tests/support/test_cpus.h"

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

// A thousand natively; a hundred under qemu-user, where each key takes some ten times as long.
constexpr int kKeys = UnderEmulationDividedBy(1000, 10);

// As many runs at once as there are CPUs this process may use (taskset and cgroups narrow them),
// at most eight: the weight its test declares to ctest.
unsigned UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::thread::hardware_concurrency();
}

TEST_F_CPUS(8, PairforgeTest, AThousandKeysAreWellFormedAndShareNoModulusAndNoPrime) {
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
TEST_F_CPUS(kAtOnce, PairforgeTest, EightRunsAtOnceInOneKeyStoreAllSucceed) {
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

// Keeps the calling thread, and the programs it starts, on the first CPU it may use: one CPU
// switches between the runs at every point of their commits, where several would let each
// run through.
void PinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
}

// Forty natively; ten under qemu-user, where each run takes some ten times as long.
constexpr int kRounds = UnderEmulationDividedBy(40, 4);

// One round: kAtOnce runs started together on one CPU, the ith of `invocationOf(i)`.
std::vector<Outcome> RunRound(const std::function<const Invocation&(int)>& invocationOf) {
  std::latch start(kAtOnce);
  std::vector<Outcome> outcomes(kAtOnce);
  std::vector<std::thread> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    runs.emplace_back([&, i] {
      PinToOneCpu();
      start.arrive_and_wait();
      outcomes[static_cast<std::size_t>(i)] = RunChild(invocationOf(i));
    });
  }
  for (std::thread& run : runs) run.join();
  return outcomes;
}

// Every round starts eight runs of one key name together; each finds the pair of the round
// before. All of them succeed, and what they leave is one pair, whole.
TEST_F_CPUS(kAtOnce, PairforgeTest, RoundsOfEightRunsOfOneKeyNameAtOnceLeaveAMatchingPair) {
  Invocation invocation = InProject({"api"});
  invocation.timeout = std::chrono::seconds(300);
  const fs::path privateFile = KeyStore() / "api.private.key";
  const fs::path publicFile = KeyStore() / "api.public.key";
  int mismatches = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Outcome> outcomes =
        RunRound([&](int) -> const Invocation& { return invocation; });
    for (const Outcome& outcome : outcomes) {
      const bool succeeded = outcome.exited && outcome.status == 0 && outcome.out.empty() &&
                             IsOneLogLine(outcome.err, SuccessMessage(Project().string(), "api"));
      if (!succeeded) ++failures;
      ExpectLoggedOnly(outcome, SuccessMessage(Project().string(), "api"));
    }
    if (!IsCompletePair(privateFile, publicFile)) ++mismatches;
    EXPECT_TRUE(IsCompletePair(privateFile, publicFile));
    EXPECT_EQ(KeyFilesIn(KeyStore()).size(), 2u);
    if (HasFailure()) break;
  }
  std::cout << kAtOnce << " runs x " << kRounds << " rounds on one CPU: " << mismatches
            << " mismatched pairs, " << failures << " runs without their one success line\n";
}

// Two projects whose key stores hold only links into one directory of secrets, to the same
// two files: every round starts four runs in each project together. The runs take turns where
// the files are staged, in the secrets directory, so all of them succeed and the secrets hold
// one whole pair and nothing else.
TEST_F_CPUS(kAtOnce, PairforgeTest,
            RoundsOfRunsInTwoStoresLinkedIntoOneDirectoryLeaveAMatchingPair) {
  const fs::path secrets = Root() / "secrets";
  fs::create_directories(secrets);
  Invocation first = InProject({"api"});
  const fs::path other = Root() / "other";
  WriteFile(other / "go.mod", "module example.com/other\n");
  const fs::path otherProgram = Install("other/bin/pairforge");
  Invocation second = MakeInvocation(Root(), otherProgram, {otherProgram.string(), "api"});
  const fs::path stores[] = {KeyStore(), other / "static" / "keystore"};
  for (const fs::path& store : stores) {
    fs::create_directories(store);
    for (const char* name : {"api.private.key", "api.public.key"}) {
      fs::create_symlink(secrets / name, store / name);
    }
  }
  first.timeout = second.timeout = std::chrono::seconds(300);
  const std::string messages[] = {SuccessMessage(Project().string(), "api"),
                                  SuccessMessage(other.string(), "api")};
  int mismatches = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Outcome> outcomes =
        RunRound([&](int i) -> const Invocation& { return i % 2 == 0 ? first : second; });
    for (int i = 0; i < kAtOnce; ++i) {
      const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
      const std::string& message = messages[i % 2];
      if (!(outcome.exited && outcome.status == 0 && IsOneLogLine(outcome.err, message))) {
        ++failures;
      }
      ExpectLoggedOnly(outcome, message);
    }
    if (!IsCompletePair(secrets / "api.private.key", secrets / "api.public.key")) ++mismatches;
    EXPECT_TRUE(IsCompletePair(secrets / "api.private.key", secrets / "api.public.key"));
    EXPECT_EQ(ListTree(secrets), (std::set<std::string>{"api.private.key", "api.public.key"}));
    for (const fs::path& store : stores) EXPECT_TRUE(fs::is_symlink(store / "api.private.key"));
    if (HasFailure()) break;
  }
  std::cout << kAtOnce << " runs in two stores linked into one directory x " << kRounds
            << " rounds on one CPU: " << mismatches << " mismatched pairs, " << failures
            << " runs without their one success line\n";
}

}  // namespace
}  // namespace e2e
