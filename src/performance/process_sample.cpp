/*
 * Builds one process's share of a sampling tick and moves it to and from bytes. current_process
 * reads the process record, collects the Python stacks, lists the task states, and hands all of it
 * to from_parts, which only merges what it is given. CPU times are differences between two
 * listings of the same handle, so start_cpu_accounting must run on that handle beforehand if the
 * first sample is to carry them. encode and decode must visit the fields in the same order.
 */
#include "performance/process_sample.h"

#include <unistd.h>

#include <chrono>
#include <unordered_set>

namespace vantelo::performance {

namespace {
// tid, the stack's frame count and cache-presence byte, the state index, the
// CPU time.
constexpr std::size_t MIN_PYTHON_THREAD_SIZE = 8 + 8 + 1 + 4 + 8;
// FunctionId and four floats.
constexpr std::size_t MIN_NATIVE_ENTRY_SIZE = 8 + 4 * 4;
}  // namespace

void ProcessPerformanceSample::encode(memtrack::wire::Encoder& e) const {
  e.u64(pid);
  e.sequence(python_thread_callstacks, [](memtrack::wire::Encoder& e, const PythonThreadSample& t) {
    e.u64(t.tid);
    e.value(t.callstack);
    e.variant(static_cast<std::uint32_t>(t.status));
    e.u64(t.cpu_us);
  });
  // Entries go out in the map's own iteration order, so two equal samples may encode to different
  // bytes; compare samples with operator==, not by their encodings.
  e.length(native_threads.size());
  for (const auto& [id, counts] : native_threads) {
    e.value(id);
    for (float slot : counts.slots) e.f32(slot);
  }
}

// Returns whatever was read before an error, possibly a partly filled sample, so the caller must
// check the decoder before using the result.
ProcessPerformanceSample ProcessPerformanceSample::decode(memtrack::wire::Decoder& d) {
  ProcessPerformanceSample s;
  s.pid = d.u64();
  d.sequence(MIN_PYTHON_THREAD_SIZE, [&](memtrack::wire::Decoder& d) {
    const ThreadId tid = d.u64();
    Callstack callstack = d.value<Callstack>();
    const auto status = static_cast<ThreadStatus>(d.variant(PYTHON_THREAD_STATUS_COUNT, "ThreadStatus"));
    const std::uint64_t cpu_us = d.u64();
    // After a failed read the values above are not real data, so the element is dropped instead of
    // stored half read.
    if (d.ok()) s.python_thread_callstacks.push_back({tid, std::move(callstack), status, cpu_us});
  });
  const std::uint64_t entries = d.length(MIN_NATIVE_ENTRY_SIZE);
  for (std::uint64_t i = 0; i < entries && d.ok(); ++i) {
    const FunctionId id = d.value<FunctionId>();
    ThreadStatusCounts counts;
    for (float& slot : counts.slots) slot = d.f32();
    // If an id occurs twice, the later entry's counts replace the earlier ones; they are not added
    // up.
    if (d.ok()) s.native_threads.insert_or_assign(id, counts);
  }
  return s;
}

ProcessPerformanceSample ProcessPerformanceSample::from_parts(
    ProcessUid pid, std::vector<std::pair<ThreadId, Callstack>> callstacks,
    const std::optional<std::unordered_map<ThreadId, linux::TaskState>>& statuses,
    const native_thread::NativeThreadsIdentifier& identifier) {
  ProcessPerformanceSample sample;
  sample.pid = pid;
  std::unordered_set<ThreadId> python_threads;
  sample.python_thread_callstacks.reserve(callstacks.size());
  for (auto& [tid, callstack] : callstacks) {
    python_threads.insert(tid);
    ThreadStatus status = ThreadStatus::Other;  // ended between the two reads
    std::uint64_t cpu_us = 0;
    if (statuses) {
      if (auto it = statuses->find(tid); it != statuses->end()) {
        status = python_thread_status(it->second.status, it->second.cpu);
        // Without an earlier listing to compare with, cpu is absent and cpu_us stays 0.
        if (it->second.cpu) cpu_us = it->second.cpu->cpu_us;
      }
    }
    sample.python_thread_callstacks.push_back({tid, std::move(callstack), status, cpu_us});
  }
  if (!statuses) return sample;
  for (const auto& [tid, task] : *statuses) {
    // A Python thread is already recorded with its stack; skipping it here keeps it from being
    // counted a second time as a native one.
    if (python_threads.contains(tid)) continue;
    const std::optional<FunctionId> id = identifier.get_function_id(tid);
    if (!id) continue;  // the profiler's own threads
    sample.native_threads[*id][task.status] += 1.0f;
  }
  return sample;
}

// Steady time does not jump when the wall clock is set, so the span between two listings stays
// meaningful.
std::uint64_t monotonic_us() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// The listing is discarded because only its side effect matters: the handle remembers each task's
// CPU ticks. If the process cannot be read, no listing is taken and nothing is remembered.
void start_cpu_accounting(linux::ProcessInfo& handle) {
  if (const std::optional<linux::ProcessRecord> record = handle.refresh_process(::getpid())) {
    (void)handle.get_thread_statuses(*record, monotonic_us());
  }
}

ProcessPerformanceSample ProcessPerformanceSample::current_process(linux::ProcessInfo& handle) {
  const pid_t pid = ::getpid();
  const std::optional<linux::ProcessRecord> record = handle.refresh_process(pid);
  std::vector<std::pair<ThreadId, Callstack>> callstacks = registered_python_callstacks();
  std::optional<std::unordered_map<ThreadId, linux::TaskState>> statuses;
  if (record) statuses = handle.get_thread_statuses(*record, monotonic_us());
  // The snapshot is taken only when it will be used.
  const native_thread::NativeThreadsIdentifier identifier =
      record ? native_thread::NativeThreadsIdentifier::new_snapshot() : native_thread::NativeThreadsIdentifier({});
  return from_parts(static_cast<ProcessUid>(static_cast<std::uint32_t>(pid)), std::move(callstacks), statuses,
                    identifier);
}

}  // namespace vantelo::performance
