#pragma once
// The performance sampler of a job: one thread, "PerformanceTracker", that
// every 47 ms takes the Python call stack and scheduling state of every
// thread of the process (and of connected children) and keeps them as
// weighted (call stack, state) counts, as the CPU time each call stack's
// threads used, and as downsampled per-thread and per-library timelines.
//
// Lifecycle: created with the job (the thread starts at once and takes its
// first sample 47 ms later); stop() then join() when the job ends; then
// dump_profile() writes the runtime outputs. If profiling becomes broken the
// thread ends by itself at its next deadline; stop, join and dump still work
// on what was collected.
//
// Locks, never two of them at once except in dump_timelines: the process
// handle, the flamegraph counts, the Python-thread store, the native-thread
// store. dump_timelines holds the Python-thread store and then the
// native-thread store, the order in which a tick takes them one after the
// other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "native_thread/native_thread.h"
#include "performance/linux/procfs.h"
#include "performance/process_sample.h"
#include "performance/timeline/memory_series.h"
#include "performance/timeline/samples.h"
#include "report/job_overview.h"
#include "report/runtime_output.h"
#include "report/timeline_html_element.h"
#include "state_thread/function_registry.h"
#include "vantelo/util/result.h"

namespace vantelo::performance {

inline constexpr std::uint32_t TIMELINE_ALLOWED_SAMPLES = 1000;
inline constexpr std::chrono::milliseconds SAMPLE_INTERVAL{SAMPLE_INTERVAL_MS};
inline constexpr const char* PERFORMANCE_THREAD_NAME = "PerformanceTracker";

// The sampling schedule: deadlines at start + k * interval. A tick that
// overruns does not move the later deadlines, so the ticks after it run back
// to back until the schedule is caught up: no tick is skipped and the
// schedule never drifts.
//
// Between ticks the thread sleeps until the deadline in one go rather than
// in 1 ms slices: a tick still lands within the timer's slack of its
// deadline, and the ~1000 wake-ups per second of slicing cost about 2.5% of
// a core on their own (bench/core_perf_sampler.cpp), most of the sampler's
// budget. The sleep is a wait that stop() cuts short, so stopping a job does
// not wait for the rest of an interval.
class DeadlineSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  DeadlineSchedule(Clock::time_point start, Clock::duration interval)
      : interval_(interval), deadline_(start + interval) {}

  // Absent when a tick is due at `now`; otherwise how long to sleep before
  // looking again: the time left to the deadline.
  std::optional<Clock::duration> sleep_before_tick(Clock::time_point now) const {
    if (now >= deadline_) return std::nullopt;
    return deadline_ - now;
  }
  // After a tick: the previous deadline plus one interval.
  void advance() { deadline_ += interval_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  Clock::duration interval_;
  Clock::time_point deadline_;
};

using PythonThreadStore = JobSamples<PythonThreadKey, PythonThreadValue, RandomChoice>;
using NativeThreadStore = JobSamples<NativeThreadKey, ThreadStatusCounts, MeanThreadStatusCount>;

class PerformanceTrackerInner {
 public:
  PerformanceTrackerInner();

  bool is_running() const { return !finished_.load(std::memory_order_acquire); }  // pairs with finish()
  void finish() {
    {
      std::lock_guard<std::mutex> g(wake_lock_);
      finished_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }
  // Sleeps for `d`, or less when finish() is called meanwhile, so that
  // stopping a job never waits for the rest of an interval.
  template <class Duration>
  void sleep_unless_finished(Duration d) {
    std::unique_lock<std::mutex> g(wake_lock_);
    wake_.wait_for(g, d, [this] { return !is_running(); });
  }

  // Before the first tick, on the sampler's thread: the CPU time of the
  // threads running now counts from here, not from their start.
  void start_cpu_accounting();
  // One tick: the children's samples, then this process's, as one slice.
  void add_all_samples();
  // The slice of the given process samples, in order.
  void add_samples(std::vector<ProcessPerformanceSample> samples);
  // Counts each thread's (stack, state) and its CPU time per stack, and
  // appends its timeline value.
  void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> callstacks,
                                     std::vector<std::pair<PythonThreadKey, PythonThreadValue>>& out);

  util::Status dump_flamegraphs(const AddFile& add_file, const state_thread::FunctionLocationsReader& functions,
                                const state_thread::CallstackCleanup& cleanup);
  // Leaves both stores empty: a second dump gives empty timelines. With
  // `keep`, dumps copies instead and sampling goes on undisturbed (a
  // checkpoint while the job runs).
  util::Result<std::vector<TimelineHTMLElement>> dump_timelines(const AddFile& add_file,
                                                                const state_thread::FunctionLocationsReader& functions,
                                                                const state_thread::CallstackCleanup& cleanup,
                                                                bool keep = false);

  // For tests and benchmarks.
  std::uint64_t total_flamegraph_count();
  std::uint64_t total_cpu_time_us();

  // Appends one tick's tracked memory (add_all_samples does, each tick).
  void add_memory_sample(std::uint64_t bytes);
  // The tracked memory over the span the last dump_timelines drew (nothing
  // before a dump), with the peak's moment placed on the same clock: the
  // sampler's start is time 0.
  report::MemoryOverTime memory_over_time(std::uint64_t peak_bytes,
                                          std::optional<std::chrono::steady_clock::time_point> peak_time);

 private:
  std::mutex python_store_lock_;
  PythonThreadStore python_store_;  // guarded by python_store_lock_
  std::mutex native_store_lock_;
  NativeThreadStore native_store_;  // guarded by native_store_lock_
  std::mutex process_info_lock_;
  linux::ProcessInfo process_info_;  // guarded by process_info_lock_
  std::mutex counts_lock_;
  FlamegraphCounts counts_;  // guarded by counts_lock_
  CpuTimeCounts cpu_time_;   // guarded by counts_lock_
  std::mutex memory_lock_;
  MemorySeries memory_;                  // guarded by memory_lock_
  std::uint64_t dumped_timeslices_ = 0;  // guarded by memory_lock_
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> finished_{false};
  std::mutex wake_lock_;
  std::condition_variable wake_;
};

// The sampling thread's loop, over any clock-like source of "now" and sleep,
// so that tests can drive the schedule. Returns when `keep_going()` is false
// at a deadline.
template <class Now, class Sleep, class KeepGoing, class Tick>
void run_sampling_loop(Now&& now, Sleep&& sleep, KeepGoing&& keep_going, Tick&& tick) {
  DeadlineSchedule schedule(now(), SAMPLE_INTERVAL);
  for (;;) {
    if (auto pause = schedule.sleep_before_tick(now())) {
      sleep(*pause);
      if (!keep_going()) return;
      continue;
    }
    if (!keep_going()) return;
    tick();
    schedule.advance();
  }
}

class PerformanceTracker {
 public:
  // Starts the sampling thread; panics if it cannot be started.
  PerformanceTracker();
  PerformanceTracker(const PerformanceTracker&) = delete;
  PerformanceTracker& operator=(const PerformanceTracker&) = delete;
  ~PerformanceTracker();

  void stop() { inner_->finish(); }
  // Waits for the thread; a second call returns at once.
  void join();
  // The runtime outputs; errors carry "Failed to dump flamegraphs" or
  // "Failed to dump timelines".
  // With `keep`, while the thread samples: see dump_timelines.
  util::Result<std::vector<TimelineHTMLElement>> dump_profile(const AddFile& add_file,
                                                              const state_thread::FunctionLocationsReader& functions,
                                                              const state_thread::CallstackCleanup& cleanup,
                                                              bool keep = false);

  // The same for any inner state (tests drive one without a thread).
  static util::Result<std::vector<TimelineHTMLElement>> dump_profile_of(
      PerformanceTrackerInner& inner, const AddFile& add_file, const state_thread::FunctionLocationsReader& functions,
      const state_thread::CallstackCleanup& cleanup, bool keep = false);

  PerformanceTrackerInner& inner() { return *inner_; }
  report::MemoryOverTime memory_over_time(std::uint64_t peak_bytes,
                                          std::optional<std::chrono::steady_clock::time_point> peak_time) {
    return inner_->memory_over_time(peak_bytes, peak_time);
  }

 private:
  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::mutex thread_lock_;
  std::optional<native_thread::ProfilerThread> thread_;  // guarded by thread_lock_
};

// Called on the sampler's thread about every 0.2 s while a job samples (the
// job uses it to ask for checkpoints, which follow a grown peak within about
// 2 s: a coarser beat would add to that delay); must not block.
using PeriodicHook = void (*)();
void set_periodic_hook(PeriodicHook hook);
inline constexpr std::uint32_t PERIODIC_HOOK_TICKS = 200 / SAMPLE_INTERVAL_MS;

// The page's form of the timeline elements.
std::vector<report::TimelineHTMLElement> to_report_elements(const std::vector<TimelineHTMLElement>& elements);

}  // namespace vantelo::performance
