#pragma once
// The values that the performance sampler records per thread: the kernel
// scheduling state of a thread, per-state thread counts, and the value of one
// Python thread in one time slice. Plain data; no locking, safe after fork.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "performance/timeline/samples.h"

namespace vantelo::performance {

// A Linux thread id as gettid() returns it; the main thread's id is the pid.
using ThreadId = std::uint64_t;

// The operating-system process id of a sampled process, zero-extended. Not
// the memory tracker's type of the same name.
using ProcessUid = std::uint64_t;

// The enumerator values are the slot index in per-state arrays and the
// variant index on the wire; do not reorder.
//
// WaitingForCpu is a Python thread's state only: a thread the kernel lists as
// runnable ("R") that used clearly less CPU than the time since its previous
// sample was mostly queued behind other tasks, not running. Native threads
// are counted by their state letter alone, so the per-state counts have the
// first four slots only.
enum class ThreadStatus : std::uint32_t {
  Running = 0,
  Waiting = 1,
  Uninterruptible = 2,
  Other = 3,
  WaitingForCpu = 4,
};

// The states of the per-state counts (native threads).
inline constexpr std::size_t THREAD_STATUS_COUNT = 4;
inline constexpr std::array<ThreadStatus, THREAD_STATUS_COUNT> ALL_THREAD_STATUSES = {
    ThreadStatus::Running, ThreadStatus::Waiting, ThreadStatus::Uninterruptible, ThreadStatus::Other};
// Every state a Python thread's sample can have.
inline constexpr std::size_t PYTHON_THREAD_STATUS_COUNT = 5;
inline constexpr std::array<ThreadStatus, PYTHON_THREAD_STATUS_COUNT> ALL_PYTHON_THREAD_STATUSES = {
    ThreadStatus::Running, ThreadStatus::WaitingForCpu, ThreadStatus::Waiting, ThreadStatus::Uninterruptible,
    ThreadStatus::Other};

constexpr std::size_t index_of(ThreadStatus status) { return static_cast<std::size_t>(status); }

// The state field of a task's procfs stat record: "R" runs, "S" waits,
// "D" is in uninterruptible wait, every other letter (stopped, zombie, dead,
// idle, parked, and letters not known today) is Other.
ThreadStatus thread_status_from_letter(char letter);

// The CPU time one thread used between two of its samples, and the wall time
// between them (microseconds).
struct CpuUse {
  std::uint64_t cpu_us = 0;
  std::uint64_t wall_us = 0;
  friend bool operator==(const CpuUse&, const CpuUse&) = default;
};

// A Python thread's state at a sample. A thread that is runnable but used
// less than half the wall time since its previous sample on a CPU spent most
// of that time queued for one: WaitingForCpu. Half, because the kernel counts
// CPU time in 10 ms ticks, so a thread that ran the whole 47 ms interval
// shows 40 to 50 ms and stays well above the cut; one that gets half a core
// sits at the cut and may go either way from sample to sample, and one that
// gets a third of a core or less (about 15 ms) is waiting. The kernel's
// counters cannot tell such a thread from one that slept most of the
// interval and woke just before the sample: that one is called waiting for
// a CPU too (its CPU time, tiny, is counted all the same). Without a
// previous sample (`use` absent) the letter decides alone.
ThreadStatus python_thread_status(ThreadStatus from_letter, const std::optional<CpuUse>& use);

// Threads per state. A sample holds whole counts; after downsampling the
// slots hold means over the merged time slices.
struct ThreadStatusCounts {
  std::array<float, THREAD_STATUS_COUNT> slots{};

  float& operator[](ThreadStatus status) { return slots[index_of(status)]; }
  float operator[](ThreadStatus status) const { return slots[index_of(status)]; }
  friend bool operator==(const ThreadStatusCounts&, const ThreadStatusCounts&) = default;
};

// A slice in which nobody counted threads shows no thread in any state.
template <>
struct LifecycleDefault<ThreadStatusCounts> {
  static ThreadStatusCounts unstarted() { return {}; }
  static ThreadStatusCounts dead() { return {}; }
};

// The value of one Python thread in one time slice, generic over the call
// stack type so that the timelines do not depend on the memory tracker. The
// call stack is shared with the flamegraph counts, not copied.
template <class Callstack>
struct CallstackWithStatus {
  struct Unstarted {
    friend bool operator==(const Unstarted&, const Unstarted&) = default;
  };
  struct Sampled {
    ThreadStatus status;
    std::shared_ptr<const Callstack> callstack;
    friend bool operator==(const Sampled&, const Sampled&) = default;
  };
  struct Dead {
    friend bool operator==(const Dead&, const Dead&) = default;
  };

  // Unstarted first, so that the default value is Unstarted (the value
  // RandomChoice leaves behind in the run it took a value from).
  std::variant<Unstarted, Sampled, Dead> value;

  static CallstackWithStatus unstarted() { return {Unstarted{}}; }
  static CallstackWithStatus dead() { return {Dead{}}; }
  static CallstackWithStatus sampled(ThreadStatus status, std::shared_ptr<const Callstack> callstack) {
    return {Sampled{status, std::move(callstack)}};
  }

  bool is_unstarted() const { return std::holds_alternative<Unstarted>(value); }
  bool is_dead() const { return std::holds_alternative<Dead>(value); }
  const Sampled* as_sampled() const { return std::get_if<Sampled>(&value); }
  friend bool operator==(const CallstackWithStatus&, const CallstackWithStatus&) = default;
};

template <class Callstack>
struct LifecycleDefault<CallstackWithStatus<Callstack>> {
  static CallstackWithStatus<Callstack> unstarted() { return CallstackWithStatus<Callstack>::unstarted(); }
  static CallstackWithStatus<Callstack> dead() { return CallstackWithStatus<Callstack>::dead(); }
};

// Merges runs of counts into their per-slot mean. Merges always combine runs
// of equal length, so a mean of means is the mean over all merged slices.
struct MeanThreadStatusCount {
  ThreadStatusCounts summarize(std::span<ThreadStatusCounts> run, TimelineRng& rng) const;
};

}  // namespace vantelo::performance
