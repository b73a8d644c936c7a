#pragma once
// The runtime-timelines list that the report page shows, and the archive
// paths of the runtime timeline files.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "performance/timeline/thread_status.h"
#include "report/timeline_html_element.h"

namespace vantelo::performance {

// The list's elements are the report page's own type.
using report::NativeThreadCounts;
using report::ProcessHeading;
using report::ThreadTimeline;
using report::TimelineHTMLElement;

inline constexpr std::string_view TIMELINE_AXIS_PATH = "performance/timeline_axis.svg";
// n and m count from 1 in timeline order.
std::string thread_timeline_path(std::uint64_t n);
std::string native_threads_svg_path(std::uint64_t m);
std::string native_threads_json_path(std::uint64_t m);

// The part of a library path after its last "/".
std::string_view library_short_name(std::string_view path);

// Collects the elements per process and lays them out as the page shows
// them: for each process in order of first appearance, its heading, then
// its thread timelines, then its native-thread charts, each in the order
// they were added.
class TimelineElementsBuilder {
 public:
  // "Thread <tid> timeline", or "Thread <tid> (<name>) timeline" when the
  // thread's Python name is known.
  void add_thread_timeline(ProcessUid pid, ThreadId tid, std::string path, std::string_view name = {});
  void add_native_thread_counts(ProcessUid pid, std::string_view library_name, std::string path);
  // What the process is, for its heading: "Process <pid> — <description>"
  // (the heading is "Process <pid>" without one). Only for processes that
  // have timelines or charts.
  void describe_process(ProcessUid pid, std::string description);
  std::vector<TimelineHTMLElement> finish() &&;

 private:
  struct Process {
    ProcessUid pid;
    std::string description;
    std::vector<TimelineHTMLElement> threads;
    std::vector<TimelineHTMLElement> native;
  };
  Process& process(ProcessUid pid);
  std::vector<Process> processes_;  // few per job: a linear search is enough
};

}  // namespace vantelo::performance
