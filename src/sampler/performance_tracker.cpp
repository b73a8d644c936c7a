/*
 * Samples the threads and tracked memory of a job on a background thread and turns the collected
 * data into report files. Each tick passes through add_all_samples, which records one memory value
 * and then hands the samples of the children and of this process to add_samples, which feeds the
 * flamegraph counts, the CPU times and the two timeline stores. PerformanceTracker owns the thread
 * and shares a PerformanceTrackerInner with it, so the state outlives whichever side finishes
 * first. Dumping reads that state under the same locks as the ticks, and memory_over_time depends
 * on the slice count left by dump_timelines.
 */
#include "sampler/performance_tracker.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "ipc/parent/child_process_manager.h"
#include "memory/thread_state/thread_state.h"
#include "panics/panics.h"
#include "report/process_titles.h"
#include "report/timeline_axis.h"
#include "state_thread/tracker_state.h"
#include "vantelo/util/saturating.h"

namespace vantelo::performance {

namespace {
// The performance samples of the connected children for this tick (each
// asked concurrently, 5 ms each; one that does not answer contributes
// nothing). Empty outside a top-level process.
std::vector<ProcessPerformanceSample> children_performance_samples() {
  if (ipc::ChildProcessManager* manager = ipc::child_process_manager())
    return manager->run_command_in_children_blocking();
  return {};
}
}  // namespace

PerformanceTrackerInner::PerformanceTrackerInner()
    : python_store_(TIMELINE_ALLOWED_SAMPLES),
      native_store_(TIMELINE_ALLOWED_SAMPLES),
      counts_(new_flamegraph_counts()),
      cpu_time_(new_cpu_time_counts()) {}

void PerformanceTrackerInner::add_process_callstack_samples(
    ProcessUid pid, std::vector<PythonThreadSample> callstacks,
    std::vector<std::pair<PythonThreadKey, PythonThreadValue>>& out) {
  std::lock_guard<std::mutex> g(counts_lock_);
  for (PythonThreadSample& sample : callstacks) {
    // One immutable copy of the stack is shared by the timeline value, the CPU time entry and the
    // flamegraph key.
    auto shared = std::make_shared<const Callstack>(std::move(sample.callstack));
    out.emplace_back(PythonThreadKey{pid, sample.tid}, PythonThreadValue::sampled(sample.status, shared));
    // A thread that used no CPU adds no entry here, though its stack is still counted below.
    if (sample.cpu_us != 0) {
      std::uint64_t& us = cpu_time_[shared];
      us = util::saturating_add<std::uint64_t>(us, sample.cpu_us);
    }
    // This moves the pointer into the key, so it must stay the last use of shared in the loop.
    std::uint64_t& count = counts_[FlamegraphKey{std::move(shared), sample.status}];
    // The count stays at its maximum instead of wrapping to zero.
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
  }
}

// All processes of a tick go into one slice. Both stores receive a slice on each call, even an
// empty one, so their time axes advance together.
void PerformanceTrackerInner::add_samples(std::vector<ProcessPerformanceSample> samples) {
  std::vector<std::pair<PythonThreadKey, PythonThreadValue>> python_values;
  std::vector<std::pair<NativeThreadKey, ThreadStatusCounts>> native_values;
  for (ProcessPerformanceSample& sample : samples) {
    // Read while the process is known to live: it has just answered.
    note_process_command_line(sample.pid);
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks), python_values);
    for (const auto& [id, counts] : sample.native_threads)
      native_values.emplace_back(NativeThreadKey{sample.pid, id}, counts);
  }
  {
    // The values were gathered before this lock is taken, so it is held only for the append. Each
    // store has its own block, which releases the first lock before the second is taken.
    std::lock_guard<std::mutex> g(python_store_lock_);
    python_store_.add_time_slice(std::move(python_values));
  }
  {
    std::lock_guard<std::mutex> g(native_store_lock_);
    native_store_.add_time_slice(std::move(native_values));
  }
}

void PerformanceTrackerInner::add_memory_sample(std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(memory_lock_);
  memory_.add(bytes);
}

report::MemoryOverTime PerformanceTrackerInner::memory_over_time(
    std::uint64_t peak_bytes, std::optional<std::chrono::steady_clock::time_point> peak_time) {
  std::lock_guard<std::mutex> g(memory_lock_);
  report::MemoryOverTime out;
  // Slices become milliseconds by multiplying with the interval: at 47 ms, 100 slices last 4700
  // ms.
  out.duration_ms = dumped_timeslices_ * SAMPLE_INTERVAL_MS;
  for (const MemorySeries::Span& span : memory_.spans(dumped_timeslices_)) {
    // Tick numbers become start and end times. A span with first tick 10 and 5 ticks runs from 470
    // to 705 ms at a 47 ms interval.
    out.spans.push_back(report::MemoryOverTime::Span{span.first_tick * SAMPLE_INTERVAL_MS,
                                                     (span.first_tick + span.ticks) * SAMPLE_INTERVAL_MS, span.bytes});
  }
  // What was held since the last tick is not in the series yet: the chart's
  // last span stands for those moments too (see MemorySeries::spans), so a
  // peak reached just before the report is drawn where the chart ends.
  if (!out.spans.empty()) {
    // Taking the maximum means that the last span can rise but never drop below what its ticks
    // recorded.
    out.spans.back().bytes = std::max(out.spans.back().bytes, state_thread::highest_tracked_bytes_since_taken());
  }
  out.peak_bytes = peak_bytes;
  if (peak_time) {
    const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(*peak_time - start_).count();
    // A peak reached before the sampler started gives a negative difference. It is placed at 0,
    // because converting it to unsigned directly would give a huge time.
    out.peak_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(since_start, 0));
  }
  return out;
}

void PerformanceTrackerInner::start_cpu_accounting() {
  std::lock_guard<std::mutex> g(process_info_lock_);
  // The qualified name selects the free function rather than this method.
  performance::start_cpu_accounting(process_info_);
}

// Each tick adds one memory value and one time slice, so tick numbers in the memory series line up
// with those of the timelines. memory_over_time relies on this when it cuts the series at the
// dumped slice count.
void PerformanceTrackerInner::add_all_samples() {
  add_memory_sample(state_thread::take_highest_tracked_bytes());
  // The children are asked before the process handle is locked, so that lock is not held during
  // the wait. This process's own sample then goes last in the slice.
  std::vector<ProcessPerformanceSample> samples = children_performance_samples();
  {
    std::lock_guard<std::mutex> g(process_info_lock_);
    samples.push_back(ProcessPerformanceSample::current_process(process_info_));
  }
  add_samples(std::move(samples));
}

util::Status PerformanceTrackerInner::dump_flamegraphs(const AddFile& add_file,
                                                       const state_thread::FunctionLocationsReader& functions,
                                                       const state_thread::CallstackCleanup& cleanup) {
  // The counts are not copied, so the lock is held for the whole dump. If the sampler is still
  // running, a tick waits here before it can count its stacks.
  std::lock_guard<std::mutex> g(counts_lock_);
  return performance::dump_flamegraphs(counts_, cpu_time_, add_file, functions, cleanup);
}

util::Result<std::vector<TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    const AddFile& add_file, const state_thread::FunctionLocationsReader& functions,
    const state_thread::CallstackCleanup& cleanup, bool keep) {
  std::unique_lock<std::mutex> python_guard(python_store_lock_);
  // With keep the store is copied and continues to fill. Otherwise an empty store with the same
  // sample limit takes its place, and its contents move out without a copy.
  PythonThreadStore python =
      keep ? python_store_ : std::exchange(python_store_, PythonThreadStore(TIMELINE_ALLOWED_SAMPLES));
  // The Python store is still locked here, so a tick that has not yet reached it cannot add its
  // slice to the native copy alone.
  std::unique_lock<std::mutex> native_guard(native_store_lock_);
  NativeThreadStore native =
      keep ? native_store_ : std::exchange(native_store_, NativeThreadStore(TIMELINE_ALLOWED_SAMPLES));
  // The copies are ours: the sampler need not wait while they are drawn.
  native_guard.unlock();
  python_guard.unlock();

  PythonTimeline python_timeline = std::move(python).finish();
  // The count must be read now, because the timeline is moved away in the last call.
  const std::uint64_t slices = python_timeline.number_of_timeslices();
  {
    // The memory chart covers what the timelines cover.
    std::lock_guard<std::mutex> memory_guard(memory_lock_);
    dumped_timeslices_ = slices;
  }
  // Dividing the maximum first detects an overflow before the multiplication could wrap, and such
  // a duration is capped at the maximum.
  const std::uint64_t duration_ms = slices > std::numeric_limits<std::uint64_t>::max() / SAMPLE_INTERVAL_MS
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : slices * SAMPLE_INTERVAL_MS;
  util::Result<std::string> axis = dump_timeline_axis(duration_ms);
  if (!axis.ok()) return axis.error().context("Failed to dump timeline axis");
  NativeTimeline native_timeline = std::move(native).finish();
  // The axis goes in before any timeline is drawn, and a failure to add it ends the dump.
  if (auto s = add_file(TIMELINE_AXIS_PATH, axis.value()); !s.ok()) return s.error();
  return performance::dump_timelines(std::move(python_timeline), std::move(native_timeline), add_file, functions,
                                     cleanup);
}

std::uint64_t PerformanceTrackerInner::total_flamegraph_count() {
  std::lock_guard<std::mutex> g(counts_lock_);
  std::uint64_t total = 0;
  // Each sampled thread adds one per tick, so 3 threads over 10 ticks give 30.
  for (const auto& [key, count] : counts_) total += count;
  return total;
}

std::uint64_t PerformanceTrackerInner::total_cpu_time_us() {
  std::lock_guard<std::mutex> g(counts_lock_);
  std::uint64_t total = 0;
  for (const auto& [callstack, us] : cpu_time_) total += us;
  return total;
}

namespace {

// Null means that no hook is set. The hook may be set on one thread while the sampler reads it on
// another, hence the atomic with a release store and an acquire load.
std::atomic<PeriodicHook> PERIODIC_HOOK{nullptr};

// The pointer is taken by value so that the thread holds its own reference and can finish after
// its tracker is gone.
void sampling_thread_body(std::shared_ptr<PerformanceTrackerInner> inner) {
  // The sampler allocates freely; none of it belongs in the memory profile.
  memory::NoTracking::forever(memory::prevent_tracking());
  try {
    inner->start_cpu_accounting();
    run_sampling_loop([] { return DeadlineSchedule::Clock::now(); },
                      [&](DeadlineSchedule::Clock::duration d) { inner->sleep_unless_finished(d); },
                      [&] {
                        // This check runs after each sleep and again before each tick, so a stop
                        // that cuts a sleep short ends the loop without another sample.
                        panics::failpoint("performance_thread");
                        return !panics::PROFILING_BROKEN.is_broken() && inner->is_running();
                      },
                      [&, ticks = std::uint32_t{0}]() mutable {
                        inner->add_all_samples();
                        // The counter is raised before the test. At 47 ms the divisor is 200 / 47
                        // = 4, so the hook runs on ticks 4, 8 and 12, about every 188 ms.
                        if (++ticks % PERIODIC_HOOK_TICKS == 0) {
                          // The pointer is loaded once, so the value tested is the value called
                          // even if the hook changes meanwhile.
                          if (PeriodicHook hook = PERIODIC_HOOK.load(std::memory_order_acquire)) hook();
                        }
                      });
  } catch (const std::exception&) {
    // A panic has already marked profiling broken; the job keeps what was
    // collected so far.
  }
  // If the tracker is already gone, this frees the collected data here, on a thread whose
  // allocations are not tracked.
  inner.reset();
}

}  // namespace

void set_periodic_hook(PeriodicHook hook) { PERIODIC_HOOK.store(hook, std::memory_order_release); }

PerformanceTracker::PerformanceTracker() : inner_(std::make_shared<PerformanceTrackerInner>()) {
  // The lambda is mutable so that its reference can be moved into the body, leaving none behind in
  // the closure.
  thread_.emplace(PERFORMANCE_THREAD_NAME, [inner = inner_]() mutable { sampling_thread_body(std::move(inner)); });
}

PerformanceTracker::~PerformanceTracker() {
  stop();
  // An unjoined thread is detached by ProfilerThread and ends at its next
  // deadline, holding its own reference to the inner state.
}

// The handle is moved out under the lock and joined after the lock is released. A second caller
// finds no handle and returns at once, even if the first is still waiting. Without a prior stop,
// this waits until the loop ends for another reason.
void PerformanceTracker::join() {
  std::optional<native_thread::ProfilerThread> thread;
  {
    std::lock_guard<std::mutex> g(thread_lock_);
    if (thread_) {
      thread.emplace(std::move(*thread_));
      thread_.reset();
    }
  }
  if (thread) thread->join();
}

util::Result<std::vector<TimelineHTMLElement>> PerformanceTracker::dump_profile(
    const AddFile& add_file, const state_thread::FunctionLocationsReader& functions,
    const state_thread::CallstackCleanup& cleanup, bool keep) {
  return dump_profile_of(*inner_, add_file, functions, cleanup, keep);
}

util::Result<std::vector<TimelineHTMLElement>> PerformanceTracker::dump_profile_of(
    PerformanceTrackerInner& inner, const AddFile& add_file, const state_thread::FunctionLocationsReader& functions,
    const state_thread::CallstackCleanup& cleanup, bool keep) {
  // Flamegraphs come first. If they fail, the timelines are not attempted and their stores keep
  // their data.
  if (auto s = inner.dump_flamegraphs(add_file, functions, cleanup); !s.ok()) {
    return s.error().context("Failed to dump flamegraphs");
  }
  auto timelines = inner.dump_timelines(add_file, functions, cleanup, keep);
  if (!timelines.ok()) return timelines.error().context("Failed to dump timelines");
  return timelines;
}

std::vector<report::TimelineHTMLElement> to_report_elements(const std::vector<TimelineHTMLElement>& elements) {
  std::vector<report::TimelineHTMLElement> out;
  out.reserve(elements.size());
  for (const TimelineHTMLElement& e : elements) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Elements are copied in order. The last branch takes whatever is neither a heading nor
          // a thread timeline, so a new alternative needs its own branch above it.
          if constexpr (std::is_same_v<T, ProcessHeading>) {
            out.emplace_back(report::ProcessHeading{v.heading});
          } else if constexpr (std::is_same_v<T, ThreadTimeline>) {
            out.emplace_back(report::ThreadTimeline{v.title, v.path});
          } else {
            out.emplace_back(report::NativeThreadCounts{v.title, v.path});
          }
        },
        e);
  }
  return out;
}

}  // namespace vantelo::performance
