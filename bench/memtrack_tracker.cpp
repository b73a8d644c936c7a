// Allocation tracker hot paths: peak snapshots with many call stacks, heap
// add/free, untracked frees, and releases of anonymous mappings with many
// live mappings (ordered range map against the linear list).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "memtrack/src/memorytracking/allocation_tracker.h"
#include "memtrack/src/rangemap/range_map.h"
#include "memtrack/src/util/persistent_vector.h"

namespace vantelo::memtrack {
namespace {

struct NoFunctions {
  NoFunctions cheap_clone() const { return {}; }
};

constexpr ProcessUid PID{1};

Callstack stack_of(uint64_t i) {
  return Callstack::from_vec({CallSiteId{FunctionId(i), LineNumberInfo::LineNumber(1)},
                              CallSiteId{FunctionId(i * 7 + 1), LineNumberInfo::LineNumber(2)}});
}

void intern(AllocationTracker<NoFunctions>& t, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) t.get_callstack_id(stack_of(i));
}

// One new peak per iteration: an allocation on a random stack, then the peak
// check, which snapshots the usage of all 100,000 stacks.
void BM_PeakSnapshot_Persistent(benchmark::State& state) {
  const uint64_t stacks = static_cast<uint64_t>(state.range(0));
  AllocationTracker<NoFunctions> t{NoFunctions{}};
  intern(t, stacks);
  std::mt19937_64 rng(1);
  uint64_t address = 0;
  for (auto _ : state) {
    t.add_allocation(PID, ++address, 64, static_cast<uint32_t>(rng() % stacks));
    t.check_if_new_peak();
  }
  benchmark::DoNotOptimize(t.get_peak_allocated_bytes());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeakSnapshot_Persistent)->Arg(100'000)->Iterations(100'000);

// The same with a plain vector copied at every peak: what the snapshot would
// cost without structural sharing.
void BM_PeakSnapshot_PlainVectorCopy(benchmark::State& state) {
  const uint64_t stacks = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> current(stacks, 0), peak;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    current[rng() % stacks] += 64;
    peak = current;
    benchmark::DoNotOptimize(peak.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeakSnapshot_PlainVectorCopy)->Arg(100'000)->Iterations(2'000);

// The snapshot alone: copy the usage vector, then one write to the live copy
// (which duplicates the written path, as the next add after a peak does).
void BM_SnapshotThenWrite_PersistentVector(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  PersistentVector<uint64_t> current(n, 0), peak;
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    peak = current;
    current.make_mut(rng() % n) += 64;
  }
  benchmark::DoNotOptimize(peak[0]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotThenWrite_PersistentVector)->Arg(100'000)->Iterations(100'000);

// A sampled allocation and its free, with a steady population of live records
// (same size back, so the total stays flat and no peak is taken).
void BM_AddThenFree(benchmark::State& state) {
  AllocationTracker<NoFunctions> t{NoFunctions{}};
  intern(t, 1000);
  const uint64_t live = static_cast<uint64_t>(state.range(0));
  for (uint64_t i = 0; i < live; ++i) t.add_allocation(PID, i * 4096, 20'000, static_cast<uint32_t>(i % 1000));
  t.check_if_new_peak();
  std::mt19937_64 rng(2);
  uint64_t next = live;
  for (auto _ : state) {
    uint64_t victim = (rng() % live) * 4096;
    auto size = t.free_allocation(PID, victim);
    t.add_allocation(PID, victim, size.value_or(20'000), static_cast<uint32_t>(next++ % 1000));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AddThenFree)->Arg(1'000)->Arg(100'000);

// The common free: a block of >= 16 KiB that was never sampled.
void BM_FreeUntracked(benchmark::State& state) {
  AllocationTracker<NoFunctions> t{NoFunctions{}};
  intern(t, 1000);
  for (uint64_t i = 0; i < 10'000; ++i) t.add_allocation(PID, i * 4096, 20'000, static_cast<uint32_t>(i % 1000));
  uint64_t address = 1;  // odd addresses are never recorded
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.free_allocation(PID, address));
    address += 2 * 4096;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreeUntracked);

// munmap of one live mapping among N, then the mapping again (steady state).
template <class Map>
void BM_UnmapRemap(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  Map map;
  for (uint64_t i = 0; i < n; ++i) map.add(i * 65536, 32768, static_cast<uint32_t>(i));
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    uint64_t i = rng() % n;
    benchmark::DoNotOptimize(map.remove(i * 65536, 32768));
    map.add(i * 65536, 32768, static_cast<uint32_t>(i));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnmapRemap<RangeMap<uint32_t>>)->Arg(16)->Arg(1'000)->Arg(10'000);
BENCHMARK(BM_UnmapRemap<LinearRangeMap<uint32_t>>)->Arg(16)->Arg(1'000)->Arg(10'000);

}  // namespace
}  // namespace vantelo::memtrack
