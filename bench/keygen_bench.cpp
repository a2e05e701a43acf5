// Time of the prime search and of whole key generation, with the number of full-length
// modular exponentiations each takes, for the big-number back end this build uses. At the end
// it prints the limit the search's own parameters set: the expected exponentiations per key at
// the measured cost of one in a pair, plus the trial division of the candidates it screens,
// beside the measured time of a key.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/random.h"
#include "signature/encoding.h"
#include "signature/keyutils.h"
#include "signature/prime_search.h"
#include "signature/prime_search_internal.h"
#include "signature/rsa.h"
#include "signature/sieve.h"

namespace {

constexpr std::size_t kPrimeBits = 1024;

// The exponentiations of a key's check, CheckKeyPair: its two CRT halves, once per key.
constexpr std::uint64_t kCheckModExps = 2;

// Reports the mean exponentiations per iteration next to the time: the search's, which it
// counts itself, and `perIteration` more of each iteration's own.
class ModExpMeter {
 public:
  explicit ModExpMeter(benchmark::State& state, std::uint64_t perIteration = 0)
      : state_(state), perIteration_(perIteration), start_(signature::ModExpCount()) {}
  ~ModExpMeter() {
    const std::uint64_t count =
        signature::ModExpCount() - start_ + perIteration_ * state_.iterations();
    state_.counters["modexp"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t perIteration_;
  std::uint64_t start_;
};

void Fail(benchmark::State& state, const platform::Error& error) {
  state.SkipWithError(error.message.c_str());
}

// A key's two primes, without the key.
void BM_SearchPrimePair(benchmark::State& state) {
  const ModExpMeter meter(state);
  const auto bits = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    signature::CandidateBudget budget(bits);
    auto primes = signature::SearchPrimePair(bits, bits, platform::random::Fill, budget);
    if (!primes) return Fail(state, primes.error());
    benchmark::DoNotOptimize(primes);
  }
}

void BM_GenerateRSAKey(benchmark::State& state) {
  const ModExpMeter meter(state, kCheckModExps);
  for (auto _ : state) {
    auto key = signature::GenerateRSAKey(static_cast<int>(state.range(0)), platform::random::Fill);
    if (!key) return Fail(state, key.error());
    benchmark::DoNotOptimize(key);
  }
}

// The tool's whole job but process start: key store, key, both files.
void BM_GenerateKeyPairs(benchmark::State& state) {
  const ModExpMeter meter(state, kCheckModExps);
  for (auto _ : state) {
    auto key = signature::GenerateKeyPairs("bench", static_cast<int>(state.range(0)));
    if (!key) return Fail(state, key.error());
    benchmark::DoNotOptimize(key);
  }
}

// The private key file's text from a finished key, DER then PEM: what the tool does between the
// key and the write.
void BM_EncodePrivateKey(benchmark::State& state) {
  const auto key =
      signature::GenerateRSAKey(static_cast<int>(state.range(0)), platform::random::Fill);
  if (!key) return Fail(state, key.error());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        signature::EncodePEM("RSA PRIVATE KEY", signature::EncodePrivateKeyDER(*key)));
  }
}

// A random odd modulus of the given size with its top two bits set, as candidates are.
signature::BigNum RandomModulus(std::size_t bits) {
  signature::SecretBytes bytes(bits / 8);
  (void)platform::random::Fill(bytes);
  bytes[0] |= 0xC0;
  bytes.back() |= 1;
  return signature::BigNum::FromBytes(bytes);
}

// One Miller-Rabin round's exponentiation: a random base to a full-length exponent modulo a
// random odd number of the given size.
void BM_ModExp(benchmark::State& state) {
  const auto bits = static_cast<std::size_t>(state.range(0));
  const signature::BigNum m = RandomModulus(bits), base = RandomModulus(bits) % m,
                          exp = RandomModulus(bits) >> 1;
  for (auto _ : state) benchmark::DoNotOptimize(ModExp(base, exp, m));
}

// Two such rounds at once, as the search runs them: two candidates' first rounds.
void BM_ModExp2(benchmark::State& state) {
  const auto bits = static_cast<std::size_t>(state.range(0));
  const signature::Montgomery m1(RandomModulus(bits)), m2(RandomModulus(bits));
  const signature::BigNum b1 = RandomModulus(bits) >> 2, b2 = RandomModulus(bits) >> 2,
                          e1 = RandomModulus(bits) >> 1, e2 = RandomModulus(bits) >> 1;
  for (auto _ : state) benchmark::DoNotOptimize(ModExp2(b1, e1, m1, b2, e2, m2));
}

// Drawing candidates until one passes trial division: what the search spends on a candidate
// before its first exponentiation.
void BM_DrawCandidate(benchmark::State& state) {
  const auto bits = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    signature::CandidateBudget budget(bits);
    auto candidate = signature::DrawCandidate(bits, platform::random::Fill, budget);
    if (!candidate) return Fail(state, candidate.error());
    benchmark::DoNotOptimize(candidate);
  }
}

// One draw of a candidate's size from the pool: what the search pays the random source for each
// candidate, most of it the copy and the wipe (one system call reads the next 32 of them).
void BM_Fill(benchmark::State& state) {
  signature::SecretBytes bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (auto ok = platform::random::Fill(bytes); !ok) return Fail(state, ok.error());
    benchmark::DoNotOptimize(bytes.data());
  }
}

// The parts of the limit run right before and right after the key, and count at their mean, so
// that a machine whose speed drifts meanwhile moves both sides alike.
BENCHMARK(BM_ModExp)->Arg(kPrimeBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchPrimePair)->Arg(kPrimeBits)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_ModExp2)->Arg(kPrimeBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawCandidate)->Arg(kPrimeBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateRSAKey)->Arg(2 * kPrimeBits)->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_ModExp2)->Name("BM_ModExp2.after")->Arg(kPrimeBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawCandidate)
    ->Name("BM_DrawCandidate.after")
    ->Arg(kPrimeBits)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateKeyPairs)->Arg(2 * kPrimeBits)->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_EncodePrivateKey)->Arg(2 * kPrimeBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill)->Arg(kPrimeBits / 8)->Unit(benchmark::kNanosecond);

// Keeps each benchmark's mean real time per iteration (seconds) and its counters.
class Recorder : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Result> results;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      Result& r = results[run.benchmark_name()];
      r.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// What the search's parameters predict for one key of two kPrimeBits primes.
struct Model {
  double screenedPerPrime;  // candidates past trial division that take a first round
  double modExpsPerKey;
  double screenedPerKey;
};

Model Predict() {
  // Share of odd numbers with the top two bits set that are prime: 2 / ln x, averaged over
  // [3/4 2^k, 2^k] (the mean of ln t over [3/4, 1] is -0.137).
  const double prime = 2.0 / (static_cast<double>(kPrimeBits) * std::log(2.0) - 0.137);
  // Share of them that trial division lets through: no odd prime it tries divides them,
  // and they are neither 0 nor 1 modulo 65537.
  double pass = 1.0 - 2.0 / 65537.0;
  for (std::uint32_t p : signature::sieve::SmallPrimes()) {
    if (p > signature::sieve::LargestDivisor()) break;
    pass *= 1.0 - 1.0 / p;
  }
  // Every prime passes trial division but the 1 in 65536 that are 1 modulo 65537.
  const double screened = pass / (prime * (1.0 - 1.0 / 65536.0));
  // Candidates go in pairs: the pair that brings the second prime wastes its other half when
  // the prime is the first of the two. Each prime takes kMillerRabinRounds - 1 more rounds, and
  // the key's check two exponentiations of its halves.
  const double screenedPerKey = 2 * screened + 0.5;
  const double modExps = screenedPerKey + 2.0 * (signature::kMillerRabinRounds - 1) + 2.0;
  return {screened, modExps, screenedPerKey};
}

void PrintLimit(const Recorder& recorder) {
  const std::string bits = "/" + std::to_string(kPrimeBits);
  auto find = [&](const std::string& name) -> const Recorder::Result* {
    auto it = recorder.results.find(name);
    return it == recorder.results.end() ? nullptr : &it->second;
  };
  // The mean of the runs before and after the key, or the one that ran; 0 for none.
  auto mean = [&](const std::string& name) {
    const auto* before = find(name + bits);
    const auto* after = find(name + ".after" + bits);
    if (before != nullptr && after != nullptr) return (before->seconds + after->seconds) / 2;
    if (before != nullptr) return before->seconds;
    return after != nullptr ? after->seconds : 0.0;
  };
  const double pairTime = mean("BM_ModExp2"), drawTime = mean("BM_DrawCandidate");
  const auto* key =
      find("BM_GenerateRSAKey/" + std::to_string(2 * kPrimeBits) + "/min_time:10.000");
  if (key == nullptr) key = find("BM_GenerateRSAKey/" + std::to_string(2 * kPrimeBits));
  if (pairTime == 0 || drawTime == 0 || key == nullptr) {
    std::printf("\nlimit: needs BM_ModExp2, BM_DrawCandidate and BM_GenerateRSAKey\n");
    return;
  }
  const Model model = Predict();
  const double perExp = pairTime / 2;
  const double limit = model.modExpsPerKey * perExp + model.screenedPerKey * drawTime;
  const auto measured = key->counters.find("modexp");
  // The count of one run wanders by a few from the expectation: the same limit at the count
  // this run drew tells the search's overhead apart from its luck.
  const double drawn = measured == key->counters.end() ? 0.0 : measured->second;
  const double drawnLimit =
      drawn * perExp + model.screenedPerKey * (drawn / model.modExpsPerKey) * drawTime;
  std::printf(
      "\nlimit of the search (%s, trial division below %u):\n"
      "  modexp per pair   %.1f predicted (SearchPrimePair)\n"
      "  modexp per key    %.1f predicted, %.1f measured\n"
      "  one modexp in a pair  %.1f us; drawing a candidate past trial division %.1f us\n"
      "  limit %.1f predicted modexp x %.1f us + %.1f candidates x %.1f us = %.2f ms\n"
      "  key   %.2f ms measured = %.3f x the limit\n"
      "  (at the %.1f modexp this run drew: limit %.2f ms, key = %.3f x that)\n",
      PAIRFORGE_BIGNUM_NAME, signature::sieve::kTrialDivisionLimit,
      model.modExpsPerKey - kCheckModExps, model.modExpsPerKey, drawn, perExp * 1e6, drawTime * 1e6,
      model.modExpsPerKey, perExp * 1e6, model.screenedPerKey, drawTime * 1e6, limit * 1e3,
      key->seconds * 1e3, key->seconds / limit, drawn, drawnLimit * 1e3, key->seconds / drawnLimit);
}

}  // namespace

int main(int argc, char** argv) {
  // The key store is found from the program path, as for the tool: beside this binary.
  platform::env::InitArgs(argc, argv);
  benchmark::AddCustomContext("bignum", PAIRFORGE_BIGNUM_NAME);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  PrintLimit(recorder);
  return 0;
}
