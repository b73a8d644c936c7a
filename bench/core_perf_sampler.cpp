// The performance sampler's own cost with 50 threads besides the main one:
//   BM_ReadProcessSample   reading every task's state from procfs (one tick's
//                          system-call part)
//   BM_AddSamples          counting 50 Python stacks (depth 30) and their
//                          CPU time, and adding one slice to both timeline
//                          stores
//   BM_SamplerCpuShare     the real sampling thread over 2 s: CPU time of the
//                          whole (otherwise idle) process per wall-clock
//                          time, as a percentage of one core
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sampler/performance_tracker.h"

namespace vantelo::performance {
namespace {

using namespace std::chrono_literals;
constexpr int THREADS = 50;

// THREADS threads that wait on a condition variable until destroyed.
class IdleThreads {
 public:
  IdleThreads() {
    for (int i = 0; i < THREADS; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return done_; });
      });
    }
  }
  ~IdleThreads() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

Callstack python_like_stack(int thread, int tick) {
  std::vector<memtrack::CallSiteId> calls;
  for (int depth = 0; depth < 30; ++depth) {
    // Shared outer frames, a varying innermost few, as real programs have.
    const uint64_t function = depth < 25 ? depth : 1000 + (thread % 5) * 10 + (tick + depth) % 3;
    calls.push_back({FunctionId(function), memtrack::LineNumberInfo::BytecodeIndex(depth * 2)});
  }
  return Callstack::from_vec(std::move(calls));
}

void BM_ReadProcessSample(benchmark::State& state) {
  IdleThreads idle;
  linux::ProcessInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(ProcessPerformanceSample::current_process(info));
}
BENCHMARK(BM_ReadProcessSample)->Unit(benchmark::kMicrosecond);

// The same with a fresh handle per sample: every file opened afresh, as a
// handle that kept nothing open would.
void BM_ReadProcessSampleFreshHandle(benchmark::State& state) {
  IdleThreads idle;
  for (auto _ : state) {
    linux::ProcessInfo info;
    benchmark::DoNotOptimize(ProcessPerformanceSample::current_process(info));
  }
}
BENCHMARK(BM_ReadProcessSampleFreshHandle)->Unit(benchmark::kMicrosecond);

void BM_AddSamples(benchmark::State& state) {
  PerformanceTrackerInner inner;
  int tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ProcessPerformanceSample sample;
    sample.pid = 1;
    for (int t = 0; t < THREADS; ++t) {
      // Every thread used some CPU, so each stack is also added to the CPU
      // time per stack.
      sample.python_thread_callstacks.push_back({static_cast<ThreadId>(100 + t), python_like_stack(t, tick),
                                                 ThreadStatus::Waiting, static_cast<std::uint64_t>(10'000 + t)});
    }
    sample.native_threads[native_thread::UNIDENTIFIED_THREAD] = ThreadStatusCounts{{1, 0, 0, 0}};
    std::vector<ProcessPerformanceSample> samples;
    samples.push_back(std::move(sample));
    ++tick;
    state.ResumeTiming();
    inner.add_samples(std::move(samples));
  }
}
// 3000 slices: the stores go through three period doublings.
BENCHMARK(BM_AddSamples)->Iterations(3000)->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_SamplerCpuShare(benchmark::State& state) {
  IdleThreads idle;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    PerformanceTracker tracker;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tracker.stop();
    tracker.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (process_cpu_seconds() - cpu_before) / wall;
  }
}
BENCHMARK(BM_SamplerCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The schedule alone (ticks that do nothing) for the same 2 s, sleeping until
// each deadline (argument 0, the sampler's way) or in slices of at most 1 ms
// (argument 1): what slicing would cost.
void BM_ScheduleOnlyCpuShare(benchmark::State& state) {
  const bool sliced = state.range(0) == 1;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    const auto end = wall_before + std::chrono::seconds(2);
    run_sampling_loop([] { return DeadlineSchedule::Clock::now(); },
                      [&](DeadlineSchedule::Clock::duration d) {
                        std::this_thread::sleep_for(sliced ? std::min<DeadlineSchedule::Clock::duration>(d, 1ms) : d);
                      },
                      [&] { return DeadlineSchedule::Clock::now() < end; }, [] {});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (process_cpu_seconds() - cpu_before) / wall;
  }
}
BENCHMARK(BM_ScheduleOnlyCpuShare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantelo::performance
