#pragma once
// What one process contributes to one sampling tick: the Python call stack
// and state of each of its Python threads, and how many of its other threads
// were in each state, per shared library that started them.
//
// Encoded (memtrack/src/util/wire.h) as the three fields in order, without
// names: pid as u64; the Python threads as a sequence of (tid u64, Callstack,
// state as a u32 variant index 0..4, CPU microseconds u64); the native
// counts as a map from
// FunctionId to the four f32 slots (Running, Waiting, Uninterruptible,
// Other) with no length before them. Children send it to the parent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/util/wire.h"
#include "native_thread/native_thread.h"
#include "performance/linux/procfs.h"
#include "performance/timeline/thread_status.h"
#include "vantelo/util/result.h"

namespace vantelo::performance {

using memtrack::Callstack;
using memtrack::FunctionId;

struct PythonThreadSample {
  ThreadId tid;
  Callstack callstack;
  ThreadStatus status;
  // The CPU time the thread used since its previous sample (0 at its first).
  std::uint64_t cpu_us = 0;
  friend bool operator==(const PythonThreadSample&, const PythonThreadSample&) = default;
};

struct ProcessPerformanceSample {
  ProcessUid pid = 0;
  std::vector<PythonThreadSample> python_thread_callstacks;  // in thread-registry order
  std::unordered_map<FunctionId, ThreadStatusCounts> native_threads;

  friend bool operator==(const ProcessPerformanceSample&, const ProcessPerformanceSample&) = default;

  void encode(memtrack::wire::Encoder& e) const;
  // Rejects a state index above 4 and a short payload (through the
  // decoder's sticky error).
  static ProcessPerformanceSample decode(memtrack::wire::Decoder& d);

  // Samples the calling process: the Python threads' stacks from the thread
  // registry, every task's state from procfs, and the other threads counted
  // per library through a snapshot of the thread-creation registry.
  static ProcessPerformanceSample current_process(linux::ProcessInfo& handle);

  // The pure part of current_process. `statuses` is absent when the process
  // could not be read: every Python thread is then Other and no native
  // thread is counted. A Python thread's state and CPU time come from its
  // task (see python_thread_status); native threads are counted by their
  // state letter alone.
  static ProcessPerformanceSample from_parts(
      ProcessUid pid, std::vector<std::pair<ThreadId, Callstack>> callstacks,
      const std::optional<std::unordered_map<ThreadId, linux::TaskState>>& statuses,
      const native_thread::NativeThreadsIdentifier& identifier);
};

// The clock of the CPU-time listings: steady time in microseconds.
std::uint64_t monotonic_us();

// Takes the handle's first listing of the calling process, so that the next
// sample tells the CPU time every thread used since now (the first listing
// of a handle has nothing to compare with).
void start_cpu_accounting(linux::ProcessInfo& handle);

// Every registered Python thread's current call stack, in registry order;
// empty when the registry cannot read this process's memory. (One-file
// adapter over the Python thread registry: python_callstacks.cpp.)
std::vector<std::pair<ThreadId, Callstack>> registered_python_callstacks();

}  // namespace vantelo::performance
