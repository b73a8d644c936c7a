#pragma once
// The peak-memory part of a report, drawn from the memory state thread's
// TrackerState: the collapsed-stack text "peak-memory.prof" (bytes, no source
// lines) and the two flamegraphs "peak-memory.svg" and
// "peak-memory-reversed.svg" (with source lines; the reversed one has the
// innermost frames at its root).
//
// Threading: state thread only, during a dump. Building the function reader
// and fetching source lines take the interpreter lock, which the thread
// waiting for the dump has released.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph_callstacks.h"
#include "report/report_writer.h"
#include "state_thread/function_registry.h"
#include "state_thread/tracker_state.h"
#include "vantelo/util/result.h"

namespace vantelo::state_thread {

inline constexpr std::string_view PEAK_MEMORY_SUBTITLE =
    "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";

// The stacks at the peak with their bytes; the cleaner is borrowed from the
// state, which must outlive the result.
using MemoryFlamegraphCallstacks =
    memtrack::FlamegraphCallstacks<memtrack::CallstackCounts, FunctionLocationsReader, const CallstackCleanup&>;

// Checks for a new peak, then takes the stacks worth drawing at the peak
// (the 99% cut) and a reader of the function registry; what the cut leaves
// out goes to *left_out when given.
MemoryFlamegraphCallstacks peak_flamegraph_callstacks(TrackerState& state,
                                                      memtrack::LeftOutCallstacks* left_out = nullptr);

// The peak size and both kinds of lines, for the report writer.
report::MemoryProfile collect_peak_memory_profile(TrackerState& state);

// One memory flamegraph from lines with source frames: the title (", Reversed"
// added for the reversed one), PEAK_MEMORY_SUBTITLE, counts in bytes shown as
// MiB, post-processing on. An error carries the renderer's text.
util::Result<std::string> render_memory_flamegraph(const std::vector<std::string>& lines, bool reversed,
                                                   const std::string& title);

// Writes the three peak-memory files through add_file (report order, first
// error returned) and returns what their graphs leave out: what the report
// writer's write_memory_profiling input does.
util::Result<memtrack::LeftOutCallstacks> write_peak_memory_files(TrackerState& state, const report::AddFile& add_file);

}  // namespace vantelo::state_thread
