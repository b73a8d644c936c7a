/*
 * Turns the tracker's state at the memory peak into the report's peak-memory files. Control runs
 * from write_peak_memory_files to collect_peak_memory_profile, which takes the stacks once through
 * peak_flamegraph_callstacks and turns them into two sets of lines. The report writer then gets
 * that profile together with render_memory_flamegraph, passed as a function for drawing the
 * graphs.
 */
#include "report/memory_flamegraph.h"

#include "memtrack/src/flamegraph/get_flamegraph.h"
#include "memtrack/src/flamegraph/useful_callstacks.h"
#include "state_thread/send_to_state_thread.h"

namespace vantelo::state_thread {

MemoryFlamegraphCallstacks peak_flamegraph_callstacks(TrackerState& state, memtrack::LeftOutCallstacks* left_out) {
  memtrack::CombinedCallstacks<HashingFunctionLocations> combined =
      state.tracker.combine_callstacks(true, [left_out](std::vector<memtrack::CallstackUsage> pairs, uint64_t total) {
        // The pairs are moved in, so a large set of stacks is not copied for the cut.
        memtrack::UsefulCallstacks<uint32_t> useful = memtrack::choose_useful_callstacks(std::move(pairs), total);
        if (left_out != nullptr) *left_out = useful.left_out;
        // A member of a local is not moved implicitly on return; without std::move the chosen
        // stacks would be copied.
        return std::move(useful.chosen);
      });
  // The tracker is no longer needed; the reader may take a while (it asks
  // the interpreter for notebook names).
  return MemoryFlamegraphCallstacks(std::move(combined.callstacks), std::move(combined.functions).to_reader(),
                                    state.callstack_cleanup);
}

report::MemoryProfile collect_peak_memory_profile(TrackerState& state) {
  // Must come before the size is read, so that a peak reached since the last check is counted.
  state.tracker.check_if_new_peak();
  report::MemoryProfile profile;
  profile.peak_bytes = state.tracker.get_peak_allocated_bytes();
  const MemoryFlamegraphCallstacks callstacks = peak_flamegraph_callstacks(state, &profile.left_out);
  // Both sets of lines come from the same stacks, so the text file and the graphs rest on the same
  // cut.
  profile.lines_with_source = callstacks.to_lines(true);
  profile.lines_plain = callstacks.to_lines(false);
  const DroppedEvents dropped = dropped_events();
  profile.unrecorded_allocations = dropped.events;
  profile.unrecorded_bytes = dropped.bytes;
  return profile;
}

util::Result<std::string> render_memory_flamegraph(const std::vector<std::string>& lines, bool reversed,
                                                   const std::string& title) {
  return memtrack::get_flamegraph(lines, reversed, title, PEAK_MEMORY_SUBTITLE, "MiB", true);
}

util::Result<memtrack::LeftOutCallstacks> write_peak_memory_files(TrackerState& state,
                                                                  const report::AddFile& add_file) {
  return report::write_memory_profiling(collect_peak_memory_profile(state), render_memory_flamegraph, add_file);
}

}  // namespace vantelo::state_thread
