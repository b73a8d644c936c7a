#pragma once
// The runtime section of a job's report: the runtime flamegraphs, one
// flame-chart timeline per Python thread, one chart per library that started
// native threads, and the list of timeline elements the page shows. Runs on
// the memory state thread during the report dump, after the sampler stopped.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memtrack/src/memorytracking/callstack.h"
#include "performance/timeline/samples.h"
#include "performance/timeline/thread_status.h"
#include "report/timeline_elements.h"
#include "state_thread/function_registry.h"
#include "vantelo/util/result.h"

namespace vantelo::performance {

using memtrack::Callstack;
using memtrack::FunctionId;

// Adds one file to the report archive (path relative to the report's root).
using AddFile = std::function<util::Status(std::string_view path, std::string_view bytes)>;

// The runtime flamegraph counts: (call stack, state) -> samples. The call
// stacks are the ones the timelines hold; keys compare stacks by value.
using SharedCallstack = std::shared_ptr<const Callstack>;
struct FlamegraphKey {
  SharedCallstack callstack;
  ThreadStatus status;
};
struct FlamegraphKeyHash {
  std::size_t seed;  // random per map: the map never leaves the process
  std::size_t operator()(const FlamegraphKey& k) const {
    return (k.callstack->hash() ^ seed) * 0x9E3779B97F4A7C15ULL + static_cast<std::size_t>(k.status);
  }
};
struct FlamegraphKeyEqual {
  bool operator()(const FlamegraphKey& a, const FlamegraphKey& b) const {
    return a.status == b.status && (a.callstack == b.callstack || *a.callstack == *b.callstack);
  }
};
using FlamegraphCounts = std::unordered_map<FlamegraphKey, std::uint64_t, FlamegraphKeyHash, FlamegraphKeyEqual>;
// An empty map with a randomly seeded hasher.
FlamegraphCounts new_flamegraph_counts();

// The CPU time per call stack: call stack -> microseconds, each sample
// weighted by the CPU time its thread used since its previous sample, so
// that the whole adds up to the CPU time the Python threads used while they
// were sampled (whatever their state at the sample).
struct CallstackHash {
  std::size_t seed;  // random per map, as above
  std::size_t operator()(const SharedCallstack& c) const { return (c->hash() ^ seed) * 0x9E3779B97F4A7C15ULL; }
};
struct CallstackEqual {
  bool operator()(const SharedCallstack& a, const SharedCallstack& b) const { return a == b || *a == *b; }
};
using CpuTimeCounts = std::unordered_map<SharedCallstack, std::uint64_t, CallstackHash, CallstackEqual>;
CpuTimeCounts new_cpu_time_counts();

inline constexpr std::string_view CPU_TIME_PROF_PATH = "cpu-time.prof";

using PythonThreadKey = std::pair<ProcessUid, ThreadId>;
using NativeThreadKey = std::pair<ProcessUid, FunctionId>;
using PythonThreadValue = CallstackWithStatus<Callstack>;
using PythonTimeline = Timeline<PythonThreadKey, PythonThreadValue>;
using NativeTimeline = Timeline<NativeThreadKey, ThreadStatusCounts>;

inline constexpr std::uint64_t SAMPLE_INTERVAL_MS = 47;
inline constexpr std::string_view NO_RUNTIME_DATA_LINE =
    "No runtime data available, perhaps the job was too short-lived 1";

// The collapsed-stack lines of the counts: the cleaned stack, then the
// state's extended name as the innermost frame, then the count. The single
// NO_RUNTIME_DATA_LINE when there are no counts.
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool post_process,
                                                  const state_thread::FunctionLocationsReader& functions,
                                                  const state_thread::CallstackCleanup& cleanup);

// The collapsed-stack lines of the CPU time: the cleaned stack (no state
// frame) and its microseconds, largest first; stacks that read the same once
// cleaned are one line. Every stack is kept, so the lines add up to the
// whole. The single NO_RUNTIME_DATA_LINE when no CPU time was counted.
std::vector<std::string> cpu_time_lines(const CpuTimeCounts& counts,
                                        const state_thread::FunctionLocationsReader& functions,
                                        const state_thread::CallstackCleanup& cleanup);

// "performance.prof", "performance.svg", "performance-reversed.svg" (wall
// clock samples per stack and state) and "cpu-time.prof" (CPU time per
// stack).
util::Status dump_flamegraphs(const FlamegraphCounts& counts, const CpuTimeCounts& cpu_time, const AddFile& add_file,
                              const state_thread::FunctionLocationsReader& functions,
                              const state_thread::CallstackCleanup& cleanup);

// "performance/thread-N.svg" per Python thread and
// "performance/nativethreads-M.svg/.json" per library with data; returns the
// elements for the page. Both timelines have the same period (asserted).
util::Result<std::vector<TimelineHTMLElement>> dump_timelines(PythonTimeline python, NativeTimeline native,
                                                              const AddFile& add_file,
                                                              const state_thread::FunctionLocationsReader& functions,
                                                              const state_thread::CallstackCleanup& cleanup);

}  // namespace vantelo::performance
