/*
 * Turns the profiler's sample counts and timelines into the report's runtime files and into the
 * elements the page lists. dump_flamegraphs takes the counts through runtime_flamegraph_lines and
 * cpu_time_lines, which resolve call stacks to text, and writes collapsed-stack files and two
 * graphs. dump_timelines draws one graph per Python thread, exports all those threads together,
 * describes their processes and then charts the native threads by library. Both hand files to the
 * archive one at a time through add_file and stop at the first error, so files added before it
 * stay there. Stack text comes from callstack_text throughout, with post_process choosing between
 * the graph form and the plain form of the files.
 */
#include "report/runtime_output.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "memtrack/src/flamegraph/get_flamegraph.h"
#include "memtrack/src/flamegraph/useful_callstacks.h"
#include "memtrack/src/linecache/line_cacher.h"
#include "report/native_thread_chart.h"
#include "report/process_titles.h"
#include "report/prof_lines.h"
#include "report/report_template.h"
#include "report/speedscope.h"
#include "report/thread_status_names.h"
#include "vantelo/util/saturating.h"

namespace vantelo::performance {

namespace {

// The cleaned stack's text; empty for a sample of the profiler's own work,
// which graphs leave out and timelines draw as the thread's state alone.
std::string callstack_text(const Callstack& callstack, bool post_process,
                           const state_thread::FunctionLocationsReader& functions,
                           const state_thread::CallstackCleanup& cleanup, memtrack::LineCacher& lines) {
  // No value from the cleanup means that nothing of the stack is to be shown, and the empty text
  // carries that on to the callers. Frames are joined by ";", the separator the .prof files use.
  const std::optional<Callstack> cleaned = cleanup.cleanup(callstack);
  return cleaned ? cleaned->as_string(post_process, functions, ";", lines) : std::string();
}

// In these graphs the horizontal axis is time and not a share of samples, so the lines must keep
// their order: sorting them would mix up moments. Widths are in milliseconds, which is why the
// count name is "ms" and the line values come from value_ms.
memtrack::flamegraph::Options timeline_options() {
  memtrack::flamegraph::Options options;
  options.title = "";
  options.count_name = "ms";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.background = memtrack::flamegraph::Rgb{252, 252, 252};
  options.inverted = true;
  options.no_sort = true;
  options.colour_by_width = true;
  options.flame_chart = true;
  options.function_attributes = timeline_frame_attributes();
  options.document_end = EXTRA_CONTENT_FOR_TIMELINE_SVG;
  return options;
}

// Whether library is the interpreter's own (the running executable, or a
// libpython). Threads that such a library started, like threads counted
// under no library at all (a process's main thread), are the program's
// Python threads caught outside Python code (before their first frame,
// after their last): they have their own timelines, and a chart of them as
// native threads would only say "python3.11 threads" or "UNKNOWN threads"
// about the same threads.
bool is_interpreter_library(std::string_view library) {
  // Tested first because it needs only the name; the check below has to ask the file system.
  if (library_short_name(library).starts_with("libpython")) return true;
  // Resolved once, at the first call that gets this far, and kept for the life of the process. On
  // failure it stays empty, and then no library is taken for the executable.
  static const std::filesystem::path executable = [] {
    std::error_code error;
    return std::filesystem::canonical("/proc/self/exe", error);
  }();
  std::error_code error;
  // Symbolic links are resolved on both sides, so an interpreter reached through a link such as
  // python3 still matches the real file. A name that is no existing path sets error and gives
  // false, without an exception.
  const std::filesystem::path path = std::filesystem::canonical(std::filesystem::path(library), error);
  return !error && !executable.empty() && path == executable;
}

// Gives each process with thread timelines what it is: its role, told from
// the Python functions its threads ran (a forked pool worker has its
// parent's command line), or else its command line; a process with this
// process's command line that is not this process says so rather than
// repeat it.
void describe_processes(const PythonTimeline& python, const state_thread::FunctionLocationsReader& functions,
                        ProcessUid this_process, TimelineElementsBuilder& elements) {
  // Read once before the loop, as each other process is compared with it. If it cannot be read, no
  // process is called a repeat and each falls back to its own command line.
  const std::optional<std::string> own_command = process_command_line(this_process);
  std::unordered_map<ProcessUid, std::unordered_set<memtrack::FunctionId>> seen;
  for (const auto& [key, values] : python.timelines) {
    // Creates the entry even when none of the thread's values is a sample, so such a process is
    // still described, from its command line. Threads of one process share the set, so a function
    // they have in common is looked up once for that process.
    std::unordered_set<memtrack::FunctionId>& ids = seen[key.first];
    for (const auto& value : values) {
      if (const auto* sampled = value.as_sampled()) {
        for (const auto& call : sampled->callstack->calls()) ids.insert(call.function);
      }
    }
  }
  for (const auto& [pid, ids] : seen) {
    std::vector<memtrack::FunctionLocation> locations;
    locations.reserve(ids.size());
    for (const memtrack::FunctionId id : ids) {
      locations.push_back(functions.get_function_and_filename_and_display_filename(id));
    }
    // These are views into the strings of locations. That vector is therefore filled completely
    // before the first view is taken, and has to stay alive and unchanged until process_role has
    // returned.
    std::vector<std::pair<std::string_view, std::string_view>> names;
    names.reserve(locations.size());
    for (const auto& location : locations) names.emplace_back(location.filename, location.function_name);
    // The job's own process runs the program, whatever library code it
    // drives (a dask cluster's nannies run in it): its command line says it.
    std::string description = pid == this_process ? std::string() : process_role(names);
    if (description.empty()) {
      const std::optional<std::string> command = process_command_line(pid);
      // Tried only when no role was found. With this process numbered 100, a child with an equal
      // full command line reads "same command line as process 100", while one whose arguments
      // differ gets its own shortened line. If its command line cannot be read, the description
      // stays empty.
      if (pid != this_process && command && own_command && *command == *own_command) {
        description = "same command line as process " + std::to_string(this_process);
      } else if (command) {
        description = short_command_line(*command);
      }
    }
    elements.describe_process(pid, std::move(description));
  }
}

}  // namespace

// Returns an empty table whose hash has a fresh random seed, so the same keys are spread
// differently from table to table. Iteration order is thus not repeatable, and output that needs a
// fixed order must be sorted.
FlamegraphCounts new_flamegraph_counts() {
  std::random_device random;
  // Two 32-bit draws fill one 64-bit seed: the first is moved to the upper half and the second
  // fills the lower. Draws of 1 and 2 give 0x0000000100000002. The cast comes before the shift
  // because shifting a 32-bit value by 32 is undefined.
  const std::size_t seed = (static_cast<std::size_t>(random()) << 32) ^ random();
  return FlamegraphCounts(0, FlamegraphKeyHash{seed}, FlamegraphKeyEqual{});
}

// Seeded like new_flamegraph_counts, but keyed by the call stack alone, without a thread status.
CpuTimeCounts new_cpu_time_counts() {
  std::random_device random;
  const std::size_t seed = (static_cast<std::size_t>(random()) << 32) ^ random();
  return CpuTimeCounts(0, CallstackHash{seed}, CallstackEqual{});
}

// Adds up microseconds by the text of the stack, since distinct call stacks can read the same once
// cleaned and named. Two such stacks with 300 and 200 us become one line ending in 500.
std::vector<std::string> cpu_time_lines(const CpuTimeCounts& counts,
                                        const state_thread::FunctionLocationsReader& functions,
                                        const state_thread::CallstackCleanup& cleanup) {
  memtrack::LineCacher line_cacher;
  std::unordered_map<std::string, std::uint64_t> by_text;
  for (const auto& [callstack, us] : counts) {
    // Skipped before the lookup below, which would otherwise create an entry and later a line with
    // count 0. A table holding nothing but zeros therefore ends as the line for no data.
    if (us == 0) continue;
    std::uint64_t& total = by_text[callstack_text(*callstack, false, functions, cleanup, line_cacher)];
    // Stops at the largest 64-bit value instead of wrapping round to a small one.
    total = util::saturating_add<std::uint64_t>(total, us);
  }
  if (by_text.empty()) return {std::string(NO_RUNTIME_DATA_LINE)};
  std::vector<std::pair<std::string, std::uint64_t>> sorted(by_text.begin(), by_text.end());
  // Largest time first, equal times by text. The texts are unique map keys, so this order is
  // complete and the file does not depend on how the hash map happened to iterate.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> lines;
  lines.reserve(sorted.size());
  for (auto& [text, us] : sorted) lines.push_back(std::move(text) + ' ' + std::to_string(us));
  return lines;
}

// Makes one line for each key that passes the filter. Unlike cpu_time_lines it does not merge
// equal texts, so two keys that read the same stay two lines.
std::vector<std::string> runtime_flamegraph_lines(const FlamegraphCounts& counts, bool post_process,
                                                  const state_thread::FunctionLocationsReader& functions,
                                                  const state_thread::CallstackCleanup& cleanup) {
  if (counts.empty()) return {std::string(NO_RUNTIME_DATA_LINE)};
  std::uint64_t total = 0;
  // Points at the keys inside counts to avoid copying them, so counts must not change while these
  // pairs are in use.
  std::vector<std::pair<const FlamegraphKey*, std::uint64_t>> pairs;
  pairs.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    total = util::saturating_add<std::uint64_t>(total, count);
    pairs.emplace_back(&key, count);
  }
  memtrack::LineCacher line_cacher;
  std::vector<std::string> lines;
  // The total covers all samples, including those the filter drops and those skipped below, so the
  // filter judges each stack against the whole run.
  for (const auto& [key, count] : memtrack::filter_to_useful_callstacks(std::move(pairs), total)) {
    std::string line = callstack_text(*key->callstack, post_process, functions, cleanup, line_cacher);
    // Has to come before the status is appended: afterwards the line would no longer be empty, and
    // a status without a stack would appear in the graph.
    if (line.empty()) continue;
    // The status becomes the innermost frame. A stack "a;b" seen 7 times gives "a;b;", then the
    // status name, a space and 7.
    line += ';';
    // The file keeps the names its readers know; graphs draw the glyphs.
    line += post_process ? get_drawn_name(key->status) : get_extended_name(key->status);
    line += ' ';
    line += std::to_string(count);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.emplace_back(NO_RUNTIME_DATA_LINE);  // every sample was the profiler's
  return lines;
}

util::Status dump_flamegraphs(const FlamegraphCounts& counts, const CpuTimeCounts& cpu_time, const AddFile& add_file,
                              const state_thread::FunctionLocationsReader& functions,
                              const state_thread::CallstackCleanup& cleanup) {
  // The stacks are turned into text twice because the file and the graphs need different forms:
  // the file gets plain names, the graphs get source lines and drawn status names.
  const std::vector<std::string> plain = runtime_flamegraph_lines(counts, false, functions, cleanup);
  if (auto s = add_file("performance.prof", report::join_lines(plain)); !s.ok()) return s;
  const std::vector<std::string> with_source = runtime_flamegraph_lines(counts, true, functions, cleanup);
  const std::string subtitle = "⟲ Left/right order has no semantic meaning in this graph ⟲";
  struct Output {
    const char* path;
    const std::vector<std::string>* lines;
    bool reversed;
  };
  // Both graphs show source lines, so the reversed one is the normal one
  // turned over, not a different picture.
  for (const Output& out :
       {Output{"performance.svg", &with_source, false}, Output{"performance-reversed.svg", &with_source, true}}) {
    util::Result<std::string> svg =
        memtrack::get_flamegraph(*out.lines, out.reversed, "Runtime flamegraph", subtitle, "samples", true);
    // An error from the renderer ends the run here, after performance.prof and possibly the first
    // graph were added; cpu-time.prof is then not written.
    if (!svg.ok()) return util::Error::of(svg.error().message);
    if (auto s = add_file(out.path, svg.value()); !s.ok()) return s;
  }
  return add_file(CPU_TIME_PROF_PATH, report::join_lines(cpu_time_lines(cpu_time, functions, cleanup)));
}

// Takes both timelines by value because it sorts them in place. Files are numbered from 1 in
// sorted order, separately for Python threads and native charts.
util::Result<std::vector<TimelineHTMLElement>> dump_timelines(PythonTimeline python, NativeTimeline native,
                                                              const AddFile& add_file,
                                                              const state_thread::FunctionLocationsReader& functions,
                                                              const state_thread::CallstackCleanup& cleanup) {
  VANTELO_ASSERT(python.period == native.period, "both timelines advance together");
  // The milliseconds one timeline value stands for. With a sampling interval of 20 ms and a period
  // of 4, each value covers 80 ms. The graphs and the export use the same number, so their time
  // scales agree.
  const std::uint64_t value_ms = util::saturating_mul<std::uint64_t>(SAMPLE_INTERVAL_MS, python.period);
  TimelineElementsBuilder elements;

  // Ordered by process and then by thread, so the threads of a process follow one another and the
  // numbering does not depend on the order they arrived in.
  std::sort(python.timelines.begin(), python.timelines.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  memtrack::LineCacher line_cacher;
  const memtrack::flamegraph::Options options = timeline_options();
  // Names are known for this process's threads only (children keep theirs).
  const state_thread::ThreadNames names = state_thread::thread_names();
  const auto this_process = static_cast<ProcessUid>(::getpid());
  std::vector<report::SpeedscopeThread> exported;
  exported.reserve(python.timelines.size());
  std::uint64_t n = 0;
  for (const auto& [key, values] : python.timelines) {
    ++n;
    std::vector<std::string> lines;
    lines.reserve(values.size());
    report::SpeedscopeThread& thread = exported.emplace_back();
    thread.values.reserve(values.size());
    for (const PythonThreadValue& value : values) {
      // Each value gets an entry, even one that is no sample, which stays without a stack. Leaving
      // it out would move the later samples to an earlier time in the export.
      std::optional<std::string>& stack = thread.values.emplace_back();
      if (const auto* sampled = value.as_sampled()) {
        // The names the collapsed-stack file uses, as the export did.
        stack = callstack_text(*sampled->callstack, false, functions, cleanup, line_cacher);
        *stack += ';';
        *stack += get_extended_name(sampled->status);
      }
    }
    // The graph takes the values from last to first, while the export above keeps their stored
    // order. The two loops therefore cannot simply be joined into one.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      lines.push_back(timeline_value_line(*it, value_ms, [&](const Callstack& callstack) {
        return callstack_text(callstack, true, functions, cleanup, line_cacher);
      }));
    }
    util::Result<std::string> svg = memtrack::get_flamegraph_with_options(lines, true, options, std::nullopt);
    if (!svg.ok()) return svg.error().context("Failed to generate callstack timeline");
    const std::string path = thread_timeline_path(n);
    if (auto s = add_file(path, svg.value()); !s.ok()) return s.error();
    std::string_view name;
    // The names belong to this process alone. Without the check, a thread of another process with
    // an equal id would be given the wrong name. The view points into names, which outlives the
    // loop.
    if (key.first == this_process) {
      if (auto it = names.find(key.second); it != names.end()) name = it->second;
    }
    elements.add_thread_timeline(key.first, key.second, path, name);
    // Gives, for example, "Process 12 / Thread 34 (loader)", or the same without parentheses when
    // the thread has no name.
    thread.name = "Process " + std::to_string(key.first) + " / Thread " + std::to_string(key.second);
    if (!name.empty()) thread.name.append(" (").append(name).append(")");
  }
  const std::string exporter = "vantelo " + std::string(report::VANTELO_VERSION);
  // Written after the loop because a single file holds all the threads.
  if (auto s = add_file(report::PERFORMANCE_SPEEDSCOPE_PATH,
                        report::speedscope_threads_json(exported, value_ms, "Runtime samples", exporter));
      !s.ok()) {
    return s.error();
  }

  describe_processes(python, functions, this_process, elements);

  std::sort(native.timelines.begin(), native.timelines.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t m = 0;
  for (const auto& [key, values] : native.timelines) {
    // Counted before the skips below, so numbers can have gaps: if the second of three timelines
    // is skipped, the files carry 1 and 3. The SVG and the JSON of one chart share their number.
    ++m;
    if (values.empty()) continue;  // no finished slice yet: nothing to draw
    const memtrack::FunctionLocation location = functions.get_function_and_filename_and_display_filename(key.second);
    // The full file name decides whether this is the interpreter, since that check resolves it as
    // a path; the display name serves only for the chart's label.
    if (key.second == memtrack::FunctionId::UNKNOWN || is_interpreter_library(location.filename)) continue;
    const std::string name(library_short_name(location.display_filename));
    NativeThreadStatusCountTimeline chart(values, name);
    if (!chart.has_data()) continue;
    util::Result<std::string> svg = chart.to_svg();
    if (!svg.ok()) return svg.error().context("Failed to generate native threadstatus count SVG");
    if (auto s = add_file(native_threads_svg_path(m), svg.value()); !s.ok()) return s.error();
    util::Result<std::string> json = chart.to_json();
    if (!json.ok()) return json.error().context("Failed to generate native threadstatus count JSON");
    if (auto s = add_file(native_threads_json_path(m), json.value()); !s.ok()) return s.error();
    // The page refers to the SVG alone; the JSON is there for whoever opens the archive. An
    // element is added only after both files were accepted, so the page names no chart that
    // failed.
    elements.add_native_thread_counts(key.first, name, native_threads_svg_path(m));
  }
  // Finishing uses up the builder, so every thread, description and chart has to be added before
  // this.
  return std::move(elements).finish();
}

}  // namespace vantelo::performance
