// Hot paths of the allocator entry points against the bare C library calls,
// side by side in one run:
//   BM_bare_*    __libc_malloc/__libc_free directly
//   BM_tracked_* the exported malloc/free on a thread with tracking on
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "configuration/configuration.h"
#include "memory/allocation/allocation.h"
#include "memory/api/send_to_state_thread.h"
#include "memory/thread_state/thread_state.h"

namespace {

using namespace vantelo::memory;

void track_this_thread() {
  if (!should_track()) enable_tracking_on_thread_start();
}

void BM_bare_malloc_free_64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = __libc_malloc(64);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}
BENCHMARK(BM_bare_malloc_free_64);

void BM_tracked_malloc_free_64(benchmark::State& state) {
  track_this_thread();
  for (auto _ : state) {
    void* p = malloc(64);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_tracked_malloc_free_64);

// A 32 KiB block that was not sampled: free costs the usable-size query and,
// because the size crosses the sampled minimum, a (discarded) removal report.
void BM_bare_free_32k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    void* p = __libc_malloc(32 * 1024);
    benchmark::DoNotOptimize(p);
    state.ResumeTiming();
    __libc_free(p);
  }
}
BENCHMARK(BM_bare_free_32k);

void BM_tracked_free_32k(benchmark::State& state) {
  track_this_thread();
  for (auto _ : state) {
    state.PauseTiming();
    void* p = __libc_malloc(32 * 1024);
    benchmark::DoNotOptimize(p);
    state.ResumeTiming();
    free(p);
  }
}
BENCHMARK(BM_tracked_free_32k);

// Every call sampled: 1 MiB requests always cross the threshold. The state
// thread runs, so this includes the fingerprint, the lock and the queue push
// of both the add and the remove (the state thread applies them meanwhile).
void BM_tracked_sampled_malloc_free_1m(benchmark::State& state) {
  static bool started = [] {
    NoTracking guard = prevent_tracking();
    vantelo::memory::api::UPDATE_STATE->start_thread(*vantelo::configuration::CONFIGURATION);
    return true;
  }();
  (void)started;
  track_this_thread();
  for (auto _ : state) {
    void* p = malloc(1 << 20);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_tracked_sampled_malloc_free_1m);

void BM_bare_malloc_free_1m(benchmark::State& state) {
  for (auto _ : state) {
    void* p = __libc_malloc(1 << 20);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}
BENCHMARK(BM_bare_malloc_free_1m);

}  // namespace

BENCHMARK_MAIN();
