// Hot paths of the allocator entry points against the bare C library calls,
// side by side in one run:
//   BM_bare_*    __libc_malloc/__libc_free directly
//   BM_tracked_* the exported malloc/free on a thread with tracking on
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "configuration/configuration.h"
#include "memory/allocation/allocation.h"
#include "memory/thread_state/thread_state.h"
#include "native_thread/native_thread.h"
#include "state_thread/send_to_state_thread.h"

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
    vantelo::state_thread::UPDATE_STATE->start_thread(*vantelo::configuration::CONFIGURATION,
                                                      [](const char* name, std::function<void()> body) {
                                                        vantelo::native_thread::ProfilerThread(name, std::move(body));
                                                      });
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

// Growing a block by an eighth at a time from 64 KiB to 16 MiB, as a list or
// a bytearray grows: the C library's realloc, against the exported realloc on
// a tracked thread, which reports around the C library's resize of a block
// that may have been reported (the record taken out before, and a sampling
// decision for the new size after).
template <bool Tracked>
void realloc_growth(benchmark::State& state) {
  if (Tracked) track_this_thread();
  for (auto _ : state) {
    size_t size = 64 * 1024;
    void* p = Tracked ? malloc(size) : __libc_malloc(size);
    while (size < 16 * 1024 * 1024) {
      size += size / 8;
      p = Tracked ? realloc(p, size) : __libc_realloc(p, size);
      benchmark::DoNotOptimize(p);
    }
    Tracked ? free(p) : __libc_free(p);
  }
}
void BM_bare_realloc_growth_16m(benchmark::State& state) { realloc_growth<false>(state); }
void BM_tracked_realloc_growth_16m(benchmark::State& state) { realloc_growth<true>(state); }
BENCHMARK(BM_bare_realloc_growth_16m);
BENCHMARK(BM_tracked_realloc_growth_16m);

BENCHMARK_MAIN();
