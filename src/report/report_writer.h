#pragma once
// Writing a job's report: the order and names of its files, and the page.
//
// Files go to the report archive through an AddFile callback, with paths
// relative to the report's root, in this order:
//   peak-memory.svg, peak-memory-reversed.svg, peak-memory.prof
//   performance.prof, performance.svg, performance-reversed.svg,
//   cpu-time.prof, performance/timeline_axis.svg, performance/thread-N.svg,
//   performance.speedscope.json (one profile per thread, from the timelines),
//   performance/nativethreads-N.svg and .json   (the runtime outputs)
//   peak-memory.speedscope.json,
//   performance/memory.svg                      (export and memory chart)
//   summary.txt, summary.json                  (the summary's tables; its
//                                               figures, for programs)
//   index.html                                  (always last)
// "index.html" is written only when everything before it succeeded, so a
// report without it is recognisably incomplete.
//
// The memory flamegraphs and the runtime outputs are produced elsewhere; they
// reach this file as callbacks, so the writer only owns the sequence, the
// error handling and the page. Runs on the memory state thread after the
// sampler has stopped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/src/flamegraph/useful_callstacks.h"
#include "report/job_overview.h"
#include "report/timeline_html_element.h"
#include "vantelo/util/result.h"

namespace vantelo::report {

// Adds one file to the report archive; its error is returned as it is.
using AddFile = std::function<util::Status(std::string_view path, std::string_view bytes)>;

inline constexpr std::string_view NO_MEMORY_DATA_LINE = "No data available, perhaps the job used too little memory 1";

// The lines as they are, or the single NO_MEMORY_DATA_LINE when there are
// none, so an empty profile still renders a readable graph.
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);

// What the memory graphs leave out of the peak (the smallest stacks, cut to
// keep the graphs small), in the words every place that shows the peak uses:
// "41 small stacks, 2.6 MiB, not drawn"; empty when nothing was left out.
std::string left_out_text(const memtrack::LeftOutCallstacks& left_out);

// "Peak tracked memory usage (12.3 MiB)": one digit after the point; with
// what the graph leaves out after a semicolon when it leaves something out:
// "Peak tracked memory usage (258.0 MiB; 41 small stacks, 2.6 MiB, not drawn)".
std::string peak_memory_title(std::uint64_t peak_bytes, const memtrack::LeftOutCallstacks& left_out = {});

// The collapsed stacks at the peak, as the memory flamegraph code produces
// them (its to_lines with and without source lines), and the peak size.
struct MemoryProfile {
  std::uint64_t peak_bytes = 0;
  std::vector<std::string> lines_with_source;
  std::vector<std::string> lines_plain;
  // The stacks at the peak that the lines leave out; the lines' sum plus
  // left_out.count is peak_bytes.
  memtrack::LeftOutCallstacks left_out;
  // Sampled allocations that were never recorded because the profiler's
  // queue was full (send_to_state_thread.h), and their bytes.
  std::uint64_t unrecorded_allocations = 0;
  std::uint64_t unrecorded_bytes = 0;
};

// "; 12 allocations (13.0 MiB) not recorded: the profiler fell behind", or
// nothing when none were lost.
std::string unrecorded_text(std::uint64_t allocations, std::uint64_t bytes);

// Renders one memory flamegraph SVG from collapsed-stack lines with the given
// title (the subtitle, count name and post-processing are the renderer's
// fixed memory-graph settings); an error carries the renderer's message.
using RenderMemoryFlamegraph = std::function<util::Result<std::string>(const std::vector<std::string>& lines,
                                                                       bool reversed, const std::string& title)>;

// Writes "peak-memory.svg", "peak-memory-reversed.svg" (both from
// lines_with_source) and "peak-memory.prof" (lines_plain joined with "\n",
// no final line break), each through ensure_not_empty. Stops at the first
// error; otherwise returns what the graphs leave out. The profile is taken
// whole, so that each part is freed as soon as its files are written.
util::Result<memtrack::LeftOutCallstacks> write_memory_profiling(MemoryProfile profile,
                                                                 const RenderMemoryFlamegraph& render,
                                                                 const AddFile& add_file);

// What write_report needs from the rest of the profiler.
struct ReportInputs {
  // Writes the three "peak-memory" files (normally a wrapper that checks for a
  // new peak, collects a MemoryProfile and calls write_memory_profiling) and
  // returns what their graphs leave out, which the page names by the peak.
  std::function<util::Result<memtrack::LeftOutCallstacks>(const AddFile&)> write_memory_profiling;
  // Writes the runtime outputs and returns the timeline elements for the
  // page (the performance tracker's dump_profile).
  std::function<util::Result<std::vector<TimelineHTMLElement>>(const AddFile&)> dump_profile;
  // The tracked memory over the timelines' span; asked after dump_profile
  // (which fixes that span). Unset or absent: the page has no memory chart.
  std::function<std::optional<MemoryOverTime>()> memory_over_time;
  JobFigures figures;
  // The interpreter's full version string, read once at start-up.
  std::string python_version;
  // Optional version-check address for the page; empty means none.
  std::string version_check_url;
};

// Reads the host's facts the page shows (command line, CPUs, system, host
// name, cgroup memory limit) once; later reports reuse them. Called at start-up, so that a report
// written while the program runs (a checkpoint) opens no file then: a file
// opened at the lowest free descriptor number can collide with a program
// that dup2s onto a number it just freed.
void read_host_facts();
// The cgroup memory limit read with the host facts (at the job's start).
std::optional<std::uint64_t> host_memory_limit();

// Writes the whole report in the order above, with the memory export
// ("peak-memory.speedscope.json", made from "peak-memory.prof") and the
// memory chart ("performance/memory.svg", when
// there is one) just before "index.html". The finish time is taken when it
// starts; the system details are read after the runtime outputs. Any error
// stops it and is returned; "index.html" is then not written.
util::Status write_report(const ReportInputs& inputs, const AddFile& add_file, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start);

}  // namespace vantelo::report
