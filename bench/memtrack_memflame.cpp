// Hashing call stacks with the seeded hasher against Callstack's own hash
// (what the interner uses today), and the flamegraph stack filter over many
// tiny stacks against a plain sort of the same pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "memtrack/src/flamegraph/seeded_hash.h"
#include "memtrack/src/flamegraph/useful_callstacks.h"

namespace vantelo::memtrack {
namespace {

// The fixed seed gives both hashers the same keys in every run. Call sites come from 500 functions
// times 400 offsets, 200,000 combinations in all.
std::vector<Callstack> make_stacks(int n, int depth) {
  std::mt19937_64 rng(1);
  std::vector<Callstack> out;
  for (int s = 0; s < n; ++s) {
    std::vector<CallSiteId> calls;
    for (int d = 0; d < depth; ++d) {
      // Braces evaluate left to right, so the function is always drawn before the offset and the
      // sequence stays reproducible.
      calls.push_back({FunctionId(rng() % 500), LineNumberInfo::BytecodeIndex(static_cast<int32_t>(rng() % 400))});
    }
    out.push_back(Callstack::from_vec(std::move(calls)));
  }
  return out;
}

// The hasher comes in as an object because the seeded one carries keys, which the map must receive
// through its constructor.
template <class Hasher>
void lookups(benchmark::State& state, Hasher hasher) {
  const std::vector<Callstack> stacks = make_stacks(10'000, static_cast<int>(state.range(0)));
  std::unordered_map<Callstack, uint32_t, Hasher> map(0, hasher);
  for (uint32_t i = 0; i < stacks.size(); ++i) map.emplace(stacks[i], i);
  size_t i = 0;
  for (auto _ : state) {
    // Each key was inserted above, so every lookup is a hit and pays for an equality comparison as
    // well as the hash.
    benchmark::DoNotOptimize(map.find(stacks[i]));
    i = (i + 1) % stacks.size();
  }
}

void BM_InternerLookup_StdHash(benchmark::State& state) { lookups(state, std::hash<Callstack>()); }
void BM_InternerLookup_SeededHash(benchmark::State& state) {
  lookups(state, SeededHasher<Callstack>(HashKeys::from_seed(0)));
}
BENCHMARK(BM_InternerLookup_StdHash)->Arg(10)->Arg(50);
BENCHMARK(BM_InternerLookup_SeededHash)->Arg(10)->Arg(50);

// Ids are 0 to n-1 without repeats. Sizes have a median of e^14, about 1.2 million, with a long
// upper tail.
std::vector<std::pair<uint32_t, uint64_t>> make_pairs(size_t n) {
  std::mt19937_64 rng(2);
  std::lognormal_distribution<double> bytes(14.0, 2.5);
  std::vector<std::pair<uint32_t, uint64_t>> pairs;
  for (uint32_t i = 0; i < n; ++i) pairs.push_back({i, static_cast<uint64_t>(bytes(rng))});
  return pairs;
}

// The total must be the sum over these same pairs; it is added up before the loop and so is not
// timed.
void BM_FilterToUsefulCallstacks(benchmark::State& state) {
  const auto pairs = make_pairs(static_cast<size_t>(state.range(0)));
  uint64_t total = 0;
  for (const auto& p : pairs) total += p.second;
  for (auto _ : state) benchmark::DoNotOptimize(filter_to_useful_callstacks(pairs, total));
}
void BM_PlainSortBaseline(benchmark::State& state) {
  const auto pairs = make_pairs(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Sorting works in place, so each iteration needs a fresh unsorted copy; the copy's cost is
    // part of the measured time.
    auto copy = pairs;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_FilterToUsefulCallstacks)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSortBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantelo::memtrack
