// Time of the prime search and of whole key generation, with the number of full-length
// modular exponentiations each takes, for the big-number back end this build uses.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/random.h"
#include "signature/keyutils.h"
#include "signature/rsa.h"

namespace {

// Reports the mean exponentiations per iteration next to the time.
class ModExpMeter {
 public:
  explicit ModExpMeter(benchmark::State& state) : state_(state), start_(signature::ModExpCount()) {}
  ~ModExpMeter() {
    state_.counters["modexp"] = benchmark::Counter(
        static_cast<double>(signature::ModExpCount() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

void Fail(benchmark::State& state, const platform::Error& error) {
  state.SkipWithError(error.message.c_str());
}

void BM_RandomPrime(benchmark::State& state) {
  const ModExpMeter meter(state);
  for (auto _ : state) {
    auto prime =
        signature::RandomPrime(static_cast<std::size_t>(state.range(0)), platform::random::Fill);
    if (!prime) return Fail(state, prime.error());
    benchmark::DoNotOptimize(prime);
  }
}

void BM_GenerateRSAKey(benchmark::State& state) {
  const ModExpMeter meter(state);
  for (auto _ : state) {
    auto key = signature::GenerateRSAKey(static_cast<int>(state.range(0)), platform::random::Fill);
    if (!key) return Fail(state, key.error());
    benchmark::DoNotOptimize(key);
  }
}

// The tool's whole job but process start: key store, key, both files.
void BM_GenerateKeyPairs(benchmark::State& state) {
  const ModExpMeter meter(state);
  for (auto _ : state) {
    auto key = signature::GenerateKeyPairs("bench", static_cast<int>(state.range(0)));
    if (!key) return Fail(state, key.error());
    benchmark::DoNotOptimize(key);
  }
}

// One Miller-Rabin round's exponentiation: a random base to a full-length exponent modulo a
// random odd number of the given size.
void BM_ModExp(benchmark::State& state) {
  const auto bits = static_cast<std::size_t>(state.range(0));
  signature::SecretBytes bytes(bits / 8);
  auto draw = [&] {
    (void)platform::random::Fill(bytes);
    bytes[0] |= 0xC0;
    bytes.back() |= 1;
    return signature::BigNum::FromBytes(bytes);
  };
  const signature::BigNum m = draw(), base = draw() % m, exp = draw() >> 1;
  for (auto _ : state) benchmark::DoNotOptimize(ModExp(base, exp, m));
}

BENCHMARK(BM_ModExp)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomPrime)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_GenerateRSAKey)->Arg(2048)->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_GenerateKeyPairs)->Arg(2048)->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace

int main(int argc, char** argv) {
  // The key store is found from the program path, as for the tool: beside this binary.
  platform::env::InitArgs(argc, argv);
  benchmark::AddCustomContext("bignum", PAIRFORGE_BIGNUM_NAME);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
