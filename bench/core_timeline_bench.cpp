// Cost of one sampling tick in the timeline stores, against the cost of
// merely building the slice the sampler hands over (the baseline).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "performance/timeline/samples.h"
#include "performance/timeline/thread_status.h"

namespace vantelo::performance {
namespace {

using Key = std::pair<ProcessUid, ThreadId>;
using Value = CallstackWithStatus<std::string>;

// Keys run from {1000, 1000} up to {1000, 1000 + threads - 1}, so no key repeats within a slice.
// The caller makes the stack string once, and each entry gets it through the shared pointer.
std::vector<std::pair<Key, Value>> make_slice(int threads, const std::shared_ptr<const std::string>& stack) {
  std::vector<std::pair<Key, Value>> slice;
  slice.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    slice.emplace_back(Key{1000, 1000 + t}, Value::sampled(ThreadStatus::Running, stack));
  }
  return slice;
}

void BM_BuildSliceOnly(benchmark::State& state) {
  const auto stack = std::make_shared<const std::string>("main;work");
  for (auto _ : state) benchmark::DoNotOptimize(make_slice(static_cast<int>(state.range(0)), stack));
}
BENCHMARK(BM_BuildSliceOnly)->Arg(4)->Arg(64);

// The slice is built inside the timed loop, so subtract BM_BuildSliceOnly at the same thread count
// to get the store's own share.
void BM_CallstackStoreTick(benchmark::State& state) {
  const auto stack = std::make_shared<const std::string>("main;work");
  // One store serves the whole loop, so later ticks meet the state that earlier ones left.
  JobSamples<Key, Value, RandomChoice> store(1000);
  for (auto _ : state) store.add_time_slice(make_slice(static_cast<int>(state.range(0)), stack));
  state.counters["period"] = store.period();
}
BENCHMARK(BM_CallstackStoreTick)->Arg(4)->Arg(64);

// This slice is built inline and without reserve, so the time includes the vector's regrowth and
// BM_BuildSliceOnly is not its exact baseline.
void BM_CountsStoreTick(benchmark::State& state) {
  JobSamples<Key, ThreadStatusCounts, MeanThreadStatusCount> store(1000);
  for (auto _ : state) {
    std::vector<std::pair<Key, ThreadStatusCounts>> slice;
    for (int t = 0; t < state.range(0); ++t) slice.emplace_back(Key{1000, t}, ThreadStatusCounts{{1, 2, 0, 0}});
    store.add_time_slice(std::move(slice));
  }
}
BENCHMARK(BM_CountsStoreTick)->Arg(4)->Arg(64);

}  // namespace
}  // namespace vantelo::performance
